/*
 * Runs serveMCPStdio on two pipes and checks its answer lines in local and bridge mode. The
 * fixture gives the kit a port where nobody listens, so local mode is chosen unless a test starts
 * its own daemon and puts that port in the kit. Stdio plays the client: send writes raw bytes,
 * line reads back one answer, and closing the input lets the transport finish. Kit fields, hooks
 * and providers must be set before a Stdio is constructed, because its constructor starts the
 * transport thread at once.
 */
#include "mcp/stdio_transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "children/child.h"
#include "core/base/http_testing.h"
#include "core/respond.h"
#include "core/testkit/testkit.h"
#include "library/zim_client.h"
#include "mcp/http_transport.h"
#include "mcp/tools.h"

namespace stash {
namespace {

using namespace std::chrono_literals;

// serveMCPStdio on two pipes, run on its own thread.
class Stdio {
 public:
  // The transport thread uses the kit by reference, so the kit must outlive this object. SIGPIPE
  // is ignored for the whole process: writing to a pipe whose reader has closed then fails with
  // EPIPE, which send reports as false, instead of killing the test program.
  explicit Stdio(Kit& kit) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    toServer_ = in[1];
    fromServer_ = out[0];
    // The thread owns r and w and closes them once the transport returns. Closing w gives line its
    // end of file, and closing r makes a blocked send fail.
    done_ = std::async(std::launch::async, [&kit, r = in[0], w = out[1], this] {
      Status st = serveMCPStdio(kit, stop_.get_token(), r, w);
      ::close(r);
      ::close(w);
      return st;
    });
  }
  // Stop and end of input both come before the wait, which could otherwise block on a transport
  // still reading. The future is no longer valid once result() has taken the status. The output
  // pipe is closed last, so late answers still find a reader.
  ~Stdio() {
    stop_.request_stop();
    closeInput();
    if (done_.valid())
      done_.wait();
    ::close(fromServer_);
  }

  bool send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      // A pipe write may take only part of the bytes, and it blocks while the pipe is full, so the
      // loop goes on from the first unsent byte.
      ssize_t n = ::write(toServer_, bytes.data() + off, bytes.size() - off);
      if (n <= 0)
        return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  void closeInput() {
    if (toServer_ >= 0)
      ::close(toServer_);
    // Forgetting the descriptor makes a second call, such as the destructor's, do nothing instead
    // of closing a number that may have been reused.
    toServer_ = -1;
  }
  // The next output line, or "" after the limit.
  std::string line(std::chrono::milliseconds limit = 10s) {
    // The deadline is fixed once, so output arriving in pieces can't stretch the limit.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // One read may bring several lines, so the buffer is searched before polling again: with
      // "a\nb\n" buffered, this call returns "a" and the next returns "b" without touching the
      // pipe.
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms)
        return "";
      pollfd p{fromServer_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return "";
      char chunk[65536];
      ssize_t n = ::read(fromServer_, chunk, sizeof chunk);
      if (n <= 0)
        return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Takes the status out of the future, so it can be called once, and finished() must be called
  // before it.
  Status result() { return done_.get(); }
  bool finished(std::chrono::milliseconds limit) {
    return done_.wait_for(limit) == std::future_status::ready;
  }

 private:
  std::stop_source stop_;
  int toServer_ = -1, fromServer_ = -1;
  std::string buf_;
  std::future<Status> done_;
};

json::Json parsed(const std::string& line) {
  // With exceptions off, bad text gives a discarded value. The "" of a timed-out read fails the
  // expectation here too.
  auto j = json::Json::parse(line, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << line;
  return j;
}

class StdioTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::writeFile(dir_ / "kit.json", R"({"kit_version": 1, "name": "t", "items": []})");
    kit_ = newKit(dir_.path());
    kit_->forceOffline = true;         // no online probe leaves the machine
    kit_->port = testkit::freePort();  // nobody there: local mode
    kit_->offlineChildren = false;
  }
  // Providers are shared by the whole process and may capture a test's locals by reference.
  // Clearing them here keeps a later test from calling into a dead one; the test's Stdio has
  // already been destroyed and its thread has ended.
  void TearDown() override { mcpProviders() = {}; }

  testkit::TempDir dir_;
  std::unique_ptr<Kit> kit_;
};

TEST_F(StdioTransport, LocalModeAnswersLineByLine) {
  Stdio io(*kit_);
  ASSERT_TRUE(
      io.send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":"
              "{\"protocolVersion\":\"2025-03-26\"}}\r\n"));
  auto init = parsed(io.line());
  EXPECT_EQ(init["id"], 1);
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-03-26");
  // Blank lines, notifications and a notification-only batch produce nothing.
  ASSERT_TRUE(
      io.send("\n   \n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
              "[{\"method\":\"notifications/x\"}]\n"));
  ASSERT_TRUE(io.send("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n"));
  // Id 2 arriving as the very next line shows that the blank lines and notifications before it put
  // nothing ahead of it.
  auto list = parsed(io.line());
  EXPECT_EQ(list["id"], 2);
  EXPECT_EQ(list["result"]["tools"].size(), 8u);
  ASSERT_TRUE(io.send("not json\n"));
  EXPECT_EQ(io.line(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})");
  // The last line needs no line feed.
  ASSERT_TRUE(io.send("{\"id\":3,\"method\":\"ping\"}"));
  // End of input has to complete the pending line: the ping was sent without a line feed and is
  // answered only because the pipe closes.
  io.closeInput();
  EXPECT_EQ(io.line(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  ASSERT_TRUE(io.finished(10s));
  EXPECT_TRUE(io.result());
}

TEST_F(StdioTransport, LocalModeRunsLinesConcurrently) {
  // Each call waits until both have started: answered only when they overlap.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  // If lines ran one after another, the first call would wait out its 10 s with started at 1 and
  // answer "alone". When they overlap, the second call raises started to 2 and wakes the first.
  mcpProviders().listMaps = [&](Kit&) -> Result<json::Json> {
    std::unique_lock lock(mu);
    started++;
    cv.notify_all();
    bool both = cv.wait_for(lock, 10s, [&] { return started >= 2; });
    return json::Json(both ? "overlapped" : "alone");
  };
  // Declared after the mutex and the condition variable, so it is destroyed first and its thread
  // ends while they still exist.
  Stdio io(*kit_);
  ASSERT_TRUE(
      io.send("{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"list_maps\"}}\n"
              "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"list_maps\"}}\n"));
  std::set<int> ids;
  for (int i = 0; i < 2; i++) {
    // The 15 s limit is longer than the provider's 10 s wait, so a missing overlap shows up as
    // "alone" and not as a timeout. The ids go into a set because either answer may come first.
    auto r = parsed(io.line(15s));  // one whole line each
    EXPECT_EQ(r["result"]["content"][0]["text"], "overlapped");
    ids.insert(r["id"].get<int>());
  }
  EXPECT_EQ(ids, (std::set<int>{1, 2}));
}

// Local mode with the servers it started: a library tool waits until the
// library server answers its health address; other lines pass meanwhile.
TEST_F(StdioTransport, LocalModeWaitsForTheServersItStarted) {
  std::atomic<bool> up{false};
  http::testing::TestServer health([&](http::Request&, http::ResponseWriter& w) {
    writeJSON(w, up ? 200 : 503, json::Json::object());
  });
  ASSERT_TRUE(health.ok());
  setupLibrary(*kit_);
  // Nothing listens at this address, so the search can't succeed; the test checks when the call is
  // answered, not what it finds.
  kit_->naut->base = "http://127.0.0.1:" + std::to_string(testkit::freePort()) + "/kiwix";
  auto library = std::make_shared<child>();
  library->name = "kiwix-serve";
  // The process only has to stay alive: readiness is judged by the health address, which the test
  // server above controls through up.
  library->bin = "/bin/sleep";
  library->args = {"30"};
  library->health = "http://127.0.0.1:" + std::to_string(health.port()) + "/";
  library->logPath = dir_ / "state/logs/kiwix-serve.log";
  library->dir = dir_.path();
  library->timing.healthEvery = 20ms;
  library->timing.stopGrace = 1s;
  kit_->offlineChildren = true;
  kit_->hooks.startChildren = [&](std::stop_token) {
    library->start();
    kit_->kiwix.store(library);
  };
  kit_->hooks.stopChildren = [&] { library->stop(); };

  Stdio io(*kit_);
  ASSERT_TRUE(
      io.send("{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"search_library\","
              "\"arguments\":{\"query\":\"water\"}}}\n{\"id\":2,\"method\":\"ping\"}\n"));
  // The ping was sent second but is answered first, which shows that the waiting search holds up
  // neither the reader nor other lines.
  EXPECT_EQ(io.line(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(io.line(500ms), "") << "the search ran before the library server was ready";
  up = true;
  auto found = parsed(io.line());
  EXPECT_EQ(found["id"], 1);
  EXPECT_TRUE(library->ready());
}

TEST_F(StdioTransport, OverlongLineEndsTheTransportWithAnError) {
  Stdio io(*kit_);
  ASSERT_TRUE(io.send("{\"id\":1,\"method\":\"ping\"}\n"));
  EXPECT_EQ(io.line(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // Sends 17 chunks of 1 MiB, 17825792 bytes without a line feed, against a limit of 16777216. It
  // needs its own thread because a pipe holds far less than that and send blocks until the
  // transport reads.
  std::thread writer([&] {
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 17; i++)
      if (!io.send(chunk))
        return;  // the reader has stopped
    io.send("\n");
  });
  ASSERT_TRUE(io.finished(30s));
  Status st = io.result();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("line longer than 16777216 bytes"), std::string::npos)
      << st.error().message;
  // The transport closed its end, so the writer sees EPIPE and stops; only
  // then may the pipe be closed under it.
  writer.join();
  io.closeInput();
}

// A stand-in daemon: /api/status and /mcp, recording the session ids sent.
class fakeDaemon {
 public:
  explicit fakeDaemon(Kit& kit) {
    server_ =
        std::make_unique<http::Server>([this, &kit](http::Request& r, http::ResponseWriter& w) {
          if (r.path == "/api/status") {
            writeJSON(w, 200, json::Json::object());
            return;
          }
          {
            // Handlers may run on the server's threads while the test reads the list, hence the
            // lock. Its scope ends before handleMCP, so it isn't held while the request is
            // answered.
            std::lock_guard lock(mu_);
            sessions_.push_back(r.header("Mcp-Session-Id"));
          }
          handleMCP(kit, r, w);
        });
    // Port 0 lets the system pick a free port, which port() then reports. Listening before the
    // thread starts means that port is ready when the constructor returns.
    EXPECT_TRUE(server_->listen("127.0.0.1:0"));
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  ~fakeDaemon() { stop(); }
  // May be called twice, by the test and then by the destructor: after the join the thread is no
  // longer joinable and the second call returns at once.
  void stop() {
    if (!thread_.joinable())
      return;
    server_->shutdown();
    thread_.join();
  }
  int port() const { return server_->port(); }
  std::vector<std::string> sessions() {
    std::lock_guard lock(mu_);
    return sessions_;
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> sessions_;
};

TEST_F(StdioTransport, BridgeForwardsToTheRunningDaemon) {
  fakeDaemon daemon(*kit_);
  // Must be set before Stdio starts, since the transport probes this port to choose its mode.
  kit_->port = daemon.port();
  Stdio io(*kit_);
  ASSERT_TRUE(io.send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n"));
  auto init = parsed(io.line());
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "fern-stashd");
  ASSERT_TRUE(
      io.send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
              "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n"));
  EXPECT_EQ(io.line(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  // A line over the daemon's body limit is still answered, with an error.
  ASSERT_TRUE(io.send("{\"id\":3,\"method\":\"ping\",\"params\":{\"pad\":\"" +
                      std::string(kMcpBodyLimit, 'x') + "\"}}\n"));
  auto big = parsed(io.line());
  EXPECT_EQ(big["id"], 3);
  EXPECT_EQ(big["error"]["code"], -32603);

  auto sent = daemon.sessions();
  // Bridge mode posts in input order, so the indexes are fixed: 0 is initialize, 1 the
  // notification, 2 the ping. The test asks for at least three because it doesn't depend on the
  // oversized post having reached the handler.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0], "");
  EXPECT_EQ(sent[1].size(), 24u);  // the id the initialize answer carried
  EXPECT_EQ(sent[2], sent[1]);

  // The daemon goes away: requests get -32603, notifications nothing.
  daemon.stop();
  ASSERT_TRUE(
      io.send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/x\"}\n"
              "{\"jsonrpc\":\"2.0\",\"id\":\"q\",\"method\":\"ping\"}\n"));
  // The next line belongs to "q", so the notification that could not be delivered wrote nothing
  // before it. The id comes back as the string it was sent as.
  auto down = parsed(io.line());
  EXPECT_EQ(down["id"], "q");
  EXPECT_EQ(down["error"]["code"], -32603);
  EXPECT_TRUE(
      down["error"]["message"].get<std::string>().starts_with("stashd server unreachable: "))
      << down.dump();
  io.closeInput();
  ASSERT_TRUE(io.finished(10s));
  EXPECT_TRUE(io.result());
}

}  // namespace
}  // namespace stash
