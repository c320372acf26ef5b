// End to end: the daemon's supervisors running the real kiwix-serve on ZIM
// books built from tests/fixtures/zim/, and the stand-in model server, on
// the fixed ports 8724 and 8725 (hence the child_ports lock).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "children/servers.h"
#include "core/base/http.h"
#include "core/base/strf.h"
#include "core/manifest.h"
#include "core/testkit/testkit.h"
#include "tests/zim_fixture.h"

namespace stash {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred())
      return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    n++;
  return n;
}

bool alive(int pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

// Copies a finished file into place the way a careful copy does: under a
// temporary name, then a rename.
void install(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(to).parent_path(), ec);
  std::filesystem::copy_file(from, to + ".tmp", std::filesystem::copy_options::overwrite_existing,
                             ec);
  ASSERT_FALSE(ec) << ec.message();
  std::filesystem::rename(to + ".tmp", to, ec);
  ASSERT_FALSE(ec) << ec.message();
}

// Bytes of a response as they arrived, with their arrival times.
struct Arrival {
  Clock::time_point at;
  std::string bytes;
};

std::vector<Arrival> streamRequest(int port, const std::string& request,
                                   std::chrono::milliseconds limit) {
  std::vector<Arrival> out;
  int fd = testkit::connectTo(port);
  if (fd < 0)
    return out;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  auto end = Clock::now() + limit;
  char buf[16384];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0)
      continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      break;
    out.push_back({Clock::now(), std::string(buf, static_cast<size_t>(n))});
  }
  ::close(fd);
  return out;
}

class ChildrenE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    books_ = new testkit::TempDir;
    testkit::ZimBook water, fire;
    water.title = "Safe water";
    water.name = "water";
    fire.title = "Fire craft";
    fire.name = "fire";
    ASSERT_EQ(testkit::buildZim(testkit::zimFixtureDir("water"), *books_ / "water.zim", water), "");
    ASSERT_EQ(testkit::buildZim(testkit::zimFixtureDir("fire"), *books_ / "fire.zim", fire), "");
  }
  static void TearDownTestSuite() {
    delete books_;
    books_ = nullptr;
  }
  void SetUp() override {
    // Another program on the fixed ports would answer for our children.
    for (int port : {kKiwixPort, kLlamaPort}) {
      ASSERT_FALSE(testkit::httpRequest(port, "GET", "/", {}, {}).has_value())
          << "something already listens on port " << port;
    }
    port_ = testkit::freePort();
  }
  void startDaemon(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"serve", "--root", root_.path(), "--port",
                                     std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon_ = std::make_unique<testkit::Daemon>(args, std::vector<std::string>{"STASHD_OFFLINE=1"});
    ASSERT_TRUE(daemon_->waitReady(port_)) << daemon_->log();
  }
  json status() {
    auto r = testkit::httpRequest(port_, "GET", "/api/status");
    if (!r || r->status != 200)
      return json::object();
    return json::parse(r->body, nullptr, false);
  }
  json child(const char* which) {
    auto s = status();
    if (!s.contains("children") || !s["children"].contains(which))
      return json::object();
    return s["children"][which];
  }
  testkit::RawResponse get(const std::string& target) {
    auto r = testkit::httpRequest(port_, "GET", target);
    EXPECT_TRUE(r) << target;
    return r.value_or(testkit::RawResponse{});
  }

  static testkit::TempDir* books_;
  testkit::TempDir root_;
  int port_ = 0;
  std::unique_ptr<testkit::Daemon> daemon_;
};

testkit::TempDir* ChildrenE2E::books_ = nullptr;

TEST_F(ChildrenE2E, LibraryServerFollowsTheZimSet) {
  install(*books_ / "water.zim", root_ / "library/water.zim");
  startDaemon();
  ASSERT_TRUE(eventually([&] { return child("kiwix").value("ready", false); }, 15s))
      << daemon_->log();
  json k = child("kiwix");
  EXPECT_EQ(k["running"], true);
  EXPECT_EQ(k["restarts"], 0);
  const int first = k.value("pid", 0);

  auto root = get("/kiwix/catalog/v2/root.xml");
  EXPECT_EQ(root.status, 200);
  EXPECT_NE(root.body.find("<feed"), std::string::npos) << root.body;
  auto page = get("/kiwix/water/boiling.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("rolling boil"), std::string::npos);
  EXPECT_EQ(page.header("content-type"), "text/html");
  // kiwix-serve allows every origin to read it; the daemon does not, and
  // the library's pages run their scripts in a sandbox of their own.
  for (const auto& [name, value] : page.headers)
    EXPECT_NE(name.rfind("access-control-", 0), 0u) << name << ": " << value;
  EXPECT_EQ(page.header("content-security-policy"),
            "sandbox allow-scripts allow-forms allow-popups allow-downloads");
  EXPECT_EQ(get("/kiwix/water/no-such-page.html").status, 404);

  // A new book: restarted within the watcher's period, with both books.
  install(*books_ / "fire.zim", root_ / "library/fire.zim");
  ASSERT_TRUE(eventually(
      [&] {
        json c = child("kiwix");
        return c.value("pid", 0) != first && c.value("ready", false);
      },
      25s))
      << daemon_->log();
  EXPECT_NE(daemon_->log().find("kiwix: library changed (2 zims); restarting"), std::string::npos);
  EXPECT_FALSE(alive(first));
  EXPECT_NE(get("/kiwix/fire/tinder.html").body.find("birch bark"), std::string::npos);
  EXPECT_EQ(get("/kiwix/water/boiling.html").status, 200);
  EXPECT_EQ(count(testkit::readFile(root_ / "state/logs/kiwix-serve.log"), "\n--- "), 2u);

  const int second = child("kiwix").value("pid", 0);
  EXPECT_EQ(daemon_->stop(), 0);
  EXPECT_FALSE(alive(second)) << "kiwix-serve outlived the daemon";
}

// The model server through /llm/: it fails at once without --device none,
// so the supervisor moves it to the CPU; then a page and an event stream
// arrive through the proxy, the stream piece by piece.
TEST_F(ChildrenE2E, ModelServerThroughProxy) {
  testkit::writeFile(root_ / "kit.json", R"({"name":"E2E kit","items":[
    {"id":"tiny-chat","kind":"model","role":"chat","dest":"models/tiny.gguf"}]})");
  testkit::writeFile(root_ / "models/tiny.gguf", "GGUF stand-in weights");
  const std::string wrapper = root_ / (std::string("runtime/") + kPlatform + "/llama-server");
  testkit::writeFile(wrapper, "#!/bin/sh\nexec '" + testkit::buildDir() +
                                  "/standin-model-server' --standin-fail-unless-cpu "
                                  "--standin-token-ms 150 \"$@\"\n");
  ::chmod(wrapper.c_str(), 0644);  // made runnable by the daemon
  startDaemon();
  ASSERT_TRUE(eventually([&] { return status()["models"].value("loaded", false); }, 20s))
      << daemon_->log();
  json l = child("llama");
  EXPECT_EQ(l["bin"], wrapper);
  EXPECT_EQ(l["cpu_fallback"], true);
  EXPECT_EQ(l["restarts"], 1);
  EXPECT_FALSE(l.contains("error"));
  EXPECT_NE(daemon_->log().find(
                "llama-server: keeps failing at startup; retrying on the CPU only (--device none)"),
            std::string::npos);
  std::string llamaLog = testkit::readFile(root_ / "state/logs/llama-server.log");
  EXPECT_EQ(count(llamaLog, "\n--- "), 2u);
  EXPECT_EQ(count(llamaLog, "--alias tiny-chat --device none\n"), 1u) << llamaLog;

  auto models = get("/llm/v1/models");
  EXPECT_EQ(models.status, 200);
  EXPECT_NE(models.body.find("tiny-chat"), std::string::npos) << models.body;

  const std::string ask = R"({"model":"tiny-chat","messages":[{"role":"user","content":)"
                          R"("Boil clear water for one minute. Let it cool in a covered pot. )"
                          R"(Store it in a clean bottle."}])";
  auto whole = testkit::httpRequest(port_, "POST", "/llm/v1/chat/completions",
                                    {"Content-Type: application/json"}, ask + "}");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  json answer = json::parse(whole->body, nullptr, false);
  EXPECT_FALSE(answer["choices"][0]["message"].value("content", "").empty()) << whole->body;

  const std::string body = ask + R"(,"stream":true})";
  auto pieces = streamRequest(
      port_,
      "POST /llm/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
          "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body,
      30s);
  std::string all;
  std::vector<Clock::time_point> events;  // arrival of each "data: " line
  for (const auto& p : pieces) {
    for (size_t n = count(all + p.bytes, "data: ") - count(all, "data: "); n > 0; n--)
      events.push_back(p.at);
    all += p.bytes;
  }
  EXPECT_NE(all.find("text/event-stream"), std::string::npos) << all;
  EXPECT_NE(all.find("data: [DONE]"), std::string::npos) << all;
  ASSERT_GE(events.size(), 4u) << all;
  // 150 ms between chunks upstream: buffered, they would all land at once.
  EXPECT_GE(events.back() - events.front(), 150ms * (events.size() - 2));
  EXPECT_GE(events[1] - events[0], 100ms);

  const int pid = l.value("pid", 0);
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(daemon_->stop(), 0);
  EXPECT_FALSE(alive(pid)) << "the model server outlived the daemon";
}

// The /llm/ proxy with a stand-in upstream on the model server's port:
// a large request body is passed on as it arrives, never held whole, and an
// answer the upstream breaks off reaches the client broken off.
TEST_F(ChildrenE2E, ProxyStreamsBodiesAndKeepsCutOffsCutOff) {
  http::Server up([](http::Request& r, http::ResponseWriter& w) {
    if (r.path == "/count") {
      char buf[65536];
      long long n = 0;
      for (;;) {
        auto k = r.body->read(buf, sizeof buf);
        if (!k || *k == 0)
          break;
        n += static_cast<long long>(*k);
      }
      http::writeText(w, 200, std::to_string(n));
      return;
    }
    if (r.path == "/cut-sized")
      w.headers().set("Content-Length", "1000");
    w.writeHead(200);
    w.write("first part");
    w.flush();
    w.abort();
  });
  ASSERT_TRUE(up.listen(strf("127.0.0.1:%d", kLlamaPort)));
  std::thread serving([&] { (void)up.serve(); });
  startDaemon({"--no-children"});

  // 256 MiB sent with Content-Length: the daemon passes it on piece by piece.
  const long long total = 256LL << 20;
  int fd = testkit::connectTo(port_);
  ASSERT_GE(fd, 0);
  std::string head = strf(
      "POST /llm/count HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n"
      "Content-Length: %lld\r\n\r\n",
      port_, total);
  ASSERT_GT(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), 0);
  const std::string chunk(1 << 20, 'x');
  for (long long sent = 0; sent < total; sent += static_cast<long long>(chunk.size())) {
    size_t off = 0;
    while (off < chunk.size()) {
      ssize_t n = ::send(fd, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_NE(answer.find("\r\n\r\n" + std::to_string(total)), std::string::npos) << answer;
  long long peakKb = 0;
  std::istringstream st(testkit::readFile(strf("/proc/%d/status", daemon_->pid())));
  for (std::string line; std::getline(st, line);) {
    if (line.rfind("VmHWM:", 0) == 0)
      peakKb = std::atoll(line.c_str() + 6);
  }
  EXPECT_LT(peakKb, 128 * 1024) << "the body was held in memory";

  for (const char* path : {"/llm/cut-sized", "/llm/cut-chunked"}) {
    std::string all;
    for (const auto& p : streamRequest(port_,
                                       strf("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                                            "Connection: close\r\n\r\n",
                                            path, port_),
                                       10s))
      all += p.bytes;
    auto body = all.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << path << ": " << all;
    EXPECT_NE(all.find("first part"), std::string::npos) << path;
    if (std::string(path) == "/llm/cut-sized") {
      EXPECT_NE(all.find("Content-Length: 1000"), std::string::npos) << all;
      EXPECT_LT(all.size() - body - 4, 1000u) << all;
    } else {
      EXPECT_EQ(all.find("\r\n0\r\n\r\n"), std::string::npos) << "ended as a whole answer: " << all;
    }
  }
  daemon_->stop();
  up.shutdown();
  serving.join();
}

// A chat model but no llama-server in the kit or on PATH: the stub record,
// the not-found log line, and 503 from /llm/ and from the local routes. The
// stand-in model server beside stashd is not taken for it.
TEST_F(ChildrenE2E, ModelServerMissing) {
  testkit::writeFile(root_ / "kit.json", R"({"name":"E2E kit","items":[
    {"id":"tiny-chat","kind":"model","role":"chat","dest":"models/tiny.gguf"}]})");
  testkit::writeFile(root_ / "models/tiny.gguf", "GGUF stand-in weights");
  ASSERT_TRUE(std::filesystem::exists(testkit::buildDir() + "/standin-model-server"));
  std::vector<std::string> args = {"serve", "--root", root_.path(), "--port",
                                   std::to_string(port_)};
  daemon_ = std::make_unique<testkit::Daemon>(
      args, std::vector<std::string>{"STASHD_OFFLINE=1", "PATH=" + testkit::buildDir()});
  ASSERT_TRUE(daemon_->waitReady(port_)) << daemon_->log();
  EXPECT_EQ(child("llama"), json::parse(R"({"bin":"","error":"llama-server binary not found",
      "ready":false,"restarts":0,"running":false})"));
  EXPECT_EQ(status()["models"]["loaded"], false);
  EXPECT_NE(daemon_->log().find(std::string("llama: llama-server not found under runtime/") +
                                kPlatform + "/"),
            std::string::npos)
      << daemon_->log();

  auto l = get("/llm/v1/models");
  EXPECT_EQ(l.status, 503);
  EXPECT_EQ(l.body, "{\"error\":\"local model server (llama-server) is not running\"}\n");
  const std::string none =
      "no local model is running (download a chat model with `stashd fetch`, or set a cloud "
      "provider key)";
  for (const char* path : {"/v1/messages", "/v1/chat/completions"}) {
    auto r = testkit::httpRequest(
        port_, "POST", path, {"Content-Type: application/json"},
        R"({"model":"local","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})");
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 503) << path;
    json e = json::parse(r->body, nullptr, false);
    EXPECT_EQ(e["error"]["type"], "api_error") << r->body;
    EXPECT_EQ(e["error"]["message"], none) << r->body;
  }
  EXPECT_EQ(daemon_->stop(), 0);
}

TEST_F(ChildrenE2E, NoChildrenMeans503) {
  install(*books_ / "water.zim", root_ / "library/water.zim");
  testkit::writeFile(root_ / "kit.json", R"({"name":"k","items":[
    {"id":"m","kind":"model","role":"chat","dest":"m.gguf"}]})");
  testkit::writeFile(root_ / "m.gguf", "x");
  startDaemon({"--no-children"});
  auto k = get("/kiwix/water/boiling.html");
  EXPECT_EQ(k.status, 503);
  EXPECT_EQ(k.body, "{\"error\":\"library server (kiwix-serve) is not running\"}\n");
  auto l = get("/llm/v1/models");
  EXPECT_EQ(l.status, 503);
  EXPECT_EQ(l.body, "{\"error\":\"local model server (llama-server) is not running\"}\n");
  EXPECT_EQ(status()["children"], json::object());
  EXPECT_EQ(status()["models"]["loaded"], false);
}

// --- Model servers that misbehave --------------------------------------------

// A kit whose model server is the given shell script.
void misbehavingModelServer(const testkit::TempDir& root, const std::string& script) {
  testkit::writeFile(root / "kit.json", R"({"name":"E2E kit","items":[
    {"id":"tiny-chat","kind":"model","role":"chat","dest":"models/tiny.gguf"}]})");
  testkit::writeFile(root / "models/tiny.gguf", "GGUF stand-in weights");
  testkit::writeFile(root / (std::string("runtime/") + kPlatform + "/llama-server"),
                     "#!/bin/sh\n" + script);
}

// The daemon answers its status at once, every time, for the whole span.
void staysResponsive(int port, std::chrono::milliseconds span) {
  auto end = Clock::now() + span;
  while (Clock::now() < end) {
    auto t0 = Clock::now();
    auto r = testkit::httpRequest(port, "GET", "/api/status");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(Clock::now() - t0, 1s);
    std::this_thread::sleep_for(200ms);
  }
}

// Never ready and deaf to the interrupt: the local model says it is loading,
// and shutdown kills the program after the grace period.
TEST_F(ChildrenE2E, ModelServerThatHangsAtStart) {
  misbehavingModelServer(root_, "trap '' INT\necho loading forever\nwhile :; do sleep 1; done\n");
  startDaemon();
  ASSERT_TRUE(eventually([&] { return child("llama").value("running", false); }, 10s))
      << daemon_->log();
  staysResponsive(port_, 3s);
  json l = child("llama");
  EXPECT_EQ(l["ready"], false);
  EXPECT_EQ(l["restarts"], 0);
  auto r = testkit::httpRequest(port_, "POST", "/v1/chat/completions",
                                {"Content-Type: application/json"},
                                R"({"model":"local","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_NE(r->body.find("the local model is still loading"), std::string::npos) << r->body;

  const int pid = l.value("pid", 0);
  auto t0 = Clock::now();
  EXPECT_EQ(daemon_->stop(20s), 0) << daemon_->log();
  // 3 s for the server at most, then 5 s of grace before the kill.
  EXPECT_LT(Clock::now() - t0, 10s);
  EXPECT_FALSE(alive(pid)) << "the model server outlived the daemon";
}

// Exits at once, every time: restarts with growing pauses (not a spin), the
// CPU-only arguments after the first quick exit, and the exit in the status.
TEST_F(ChildrenE2E, ModelServerThatExitsAtOnceForever) {
  misbehavingModelServer(root_, "echo no model here >&2\nexit 3\n");
  startDaemon();
  // Starts at about 0, 1, 3 and 7 seconds (pauses of 1, 2 and 4).
  staysResponsive(port_, 8500ms);
  std::string log = testkit::readFile(root_ / "state/logs/llama-server.log");
  const size_t starts = count(log, "\n--- ");
  EXPECT_GE(starts, 3u) << log;
  EXPECT_LE(starts, 5u) << log;
  EXPECT_EQ(count(log, "no model here\n"), starts);
  EXPECT_EQ(count(log, "--alias tiny-chat --device none\n"), starts - 1) << log;
  json l = child("llama");
  EXPECT_EQ(l["cpu_fallback"], true);
  EXPECT_GE(l.value("restarts", 0), 3);
  EXPECT_EQ(l["error"],
            "exited: exit status 3 (see " + root_ / "state/logs/llama-server.log" + ")");
  const std::string dlog = daemon_->log();
  EXPECT_EQ(count(dlog, "llama-server: keeps failing at startup; retrying on the CPU only"), 1u)
      << dlog;
  EXPECT_GE(count(dlog, "llama-server: exited (exit status 3); restarting"), 3u) << dlog;
  EXPECT_EQ(daemon_->stop(), 0);
}

// Floods its output and then idles: every byte lands in its log file after
// the start line, and the daemon is not held up by it.
TEST_F(ChildrenE2E, ModelServerThatFloodsItsOutput) {
  misbehavingModelServer(root_,
                         "trap 'exit 0' INT\n"
                         "yes 'flood line of the model server' | head -c 40000000\n"
                         "while :; do sleep 1; done\n");
  startDaemon();
  const std::string logPath = root_ / "state/logs/llama-server.log";
  staysResponsive(port_, 2s);
  ASSERT_TRUE(eventually([&] { return testkit::fileSize(logPath) > 40'000'000; }, 20s))
      << testkit::fileSize(logPath);
  staysResponsive(port_, 1s);
  std::string log = testkit::readFile(logPath);
  EXPECT_EQ(count(log, "\n--- "), 1u);
  EXPECT_LT(log.find("\n--- "), log.find("flood line"));
  EXPECT_EQ(child("llama")["running"], true);
  EXPECT_EQ(daemon_->stop(), 0);
}

// A ZIM still being copied makes kiwix-serve exit at once: the supervisor
// backs off and gives up instead of spinning, and the server comes back
// once the file is whole. Run in-process with short pauses.
TEST_F(ChildrenE2E, TruncatedZimGivesUpThenRecovers) {
  std::string whole = testkit::readFile(*books_ / "water.zim");
  ASSERT_GT(whole.size(), 8192u);
  const std::string zim = root_ / "library/water.zim";
  testkit::writeFile(zim, whole.substr(0, whole.size() / 3));

  auto kit = newKit(root_.path());
  childrenOptions o;
  o.timing.firstPause = 20ms;
  o.timing.pauseCap = 160ms;
  o.timing.quickExit = 3s;
  o.timing.healthEvery = 50ms;
  o.watchEvery = 200ms;
  setupChildren(*kit, o);
  std::stop_source ctx;
  kit->hooks.startChildren(ctx.get_token());

  auto first = kit->kiwix.load();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->waitEnded(30s));
  EXPECT_TRUE(first->gaveUp());
  json info = first->info();
  EXPECT_EQ(info["restarts"], 9);
  EXPECT_EQ(info["running"], false);
  EXPECT_EQ(info["error"],
            "exited: exit status 1 (see " + root_ / "state/logs/kiwix-serve.log" + ")");
  std::string log = testkit::readFile(root_ / "state/logs/kiwix-serve.log");
  EXPECT_EQ(count(log, "\n--- "), 9u);
  EXPECT_NE(log.find("Unable to add the ZIM file"), std::string::npos) << log;

  // Nothing changes: nothing is tried again.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(kit->kiwix.load(), first);

  // The copy completes.
  testkit::writeFile(zim, whole);
  ASSERT_TRUE(eventually([&] { return kit->kiwix.load() != first; }, 10s));
  auto second = kit->kiwix.load();
  ASSERT_TRUE(eventually([&] { return second->ready(); }, 15s));
  auto r = testkit::httpRequest(kKiwixPort, "GET", "/kiwix/water/filters.html");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("hollow-fibre"), std::string::npos);

  int pid = second->info().value("pid", 0);
  ctx.request_stop();
  kit->hooks.stopChildren();
  EXPECT_FALSE(alive(pid));
}

}  // namespace
}  // namespace stash
