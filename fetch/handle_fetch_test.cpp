/*
 * Drives handleFetch mostly through a real HTTP server on a temporary kit, covering reads before
 * and after a run, the refusals of a POST, the event stream and the disk floor. The fixture builds
 * the kit and its fetcher for each test, and the server passes requests to that kit. A run goes on
 * in a detached thread after its POST is answered, so the test that starts one has to wait for the
 * fetcher to go idle and then for the hooks.
 */
#include "fetch/handle_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/base/http_testing.h"
#include "core/testkit/testkit.h"
#include "fetch/fault_server.h"
#include "fetch/fetcher.h"

namespace stash {
namespace {

using namespace std::chrono_literals;
using http::testing::Client;
using http::testing::TestServer;

// The search resumes one character past each match, so overlapping matches count: "aa" is found
// twice in "aaa". what must not be empty.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
    n++;
  return n;
}

class HandleFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kit = newKit(tmp.path());
    setupFetcher(*kit);
    // A flat 100 ms replaces the fetcher's growing waits, so a run with retries still ends
    // quickly.
    kit->fetcher->backoff = [](int) { return 100ms; };
    ASSERT_TRUE(server.ok());
  }
  // Opens a new connection for each request, so no test depends on one being kept alive.
  std::optional<http::testing::Response> request(const std::string& raw) {
    Client c(server.port());
    c.send(raw);
    return c.readResponse();
  }
  // Gives up without a failure after 200 waits of 50 ms, about 10 seconds, so the caller must
  // check the final state itself.
  void waitIdle() {
    for (int i = 0; i < 200 && kit->fetcher->snapshot().running; i++)
      std::this_thread::sleep_for(50ms);
  }

  testkit::TempDir tmp;
  std::unique_ptr<Kit> kit;
  // Declared last and so destroyed first, before the kit and directory its handler uses. kit is
  // still null when the server is built, but the handler reads it only once a request arrives,
  // after SetUp.
  TestServer server{[this](http::Request& r, http::ResponseWriter& w) { handleFetch(*kit, r, w); }};
};

TEST_F(HandleFetchTest, ProgressBeforeAnyRunComesFromTheStateFile) {
  struct Case {
    const char* file;  // nullptr: no file
    const char* want;
  };
  // The second case has both "done" and "Done" to show that they stay separate members and that
  // capitals sort first. The third shows that text which does not parse is passed through.
  const Case cases[] = {
      {nullptr, R"({"items":[],"running":false})"},
      {"{\n  \"running\": true,\n  \"done\": false,\n  \"items\": [{\"id\": \"a\", \"bytes\": 5}],"
       "\n  \"Done\": true\n}",
       R"({"Done":true,"done":false,"items":[{"bytes":5,"id":"a"}],"running":true})"},
      {"not json {", "not json {"},
  };
  for (const auto& c : cases) {
    if (c.file)
      testkit::writeFile(tmp / "state/fetch.json", c.file);
    auto r = request(http::testing::get("/api/fetch"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_EQ(r->body, c.want);
  }
  // The summary hook looks at the in-memory run alone, so the state files written above do not
  // make it report one.
  EXPECT_FALSE(kit->hooks.fetchSummary());
}

TEST_F(HandleFetchTest, PostStartsOneRunThatOutlivesTheRequest) {
  fetchtest::FaultServer src;
  // The faults make the run wait and retry, which keeps it under way while the second POST
  // arrives.
  src.put("/slow", {fetchtest::pattern(100), fetchtest::Fault::unavailable, 4});
  testkit::writeFile(tmp / "kit.json",
                     R"({"kit_version":1,"name":"t","items":[{"id":"a","kind":"zim","url":")" +
                         src.url("/slow") + R"(","dest":"library/a.zim"}]})");
  // Atomic because the hooks run on the fetch thread while the test reads the counters.
  std::atomic<int> restarted{0}, ensured{0};
  kit->hooks.restartKiwixIfChanged = [&] { restarted++; };
  kit->hooks.ensureLlama = [&](std::stop_token) { ensured++; };

  const std::string post = http::testing::get("/api/fetch", "Content-Length: 2\r\n", "POST") + "{}";
  auto first = request(post);
  auto second = request(post);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 202);
  EXPECT_EQ(first->body, "{\"started\":true}\n");
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(second->body, "{\"error\":\"fetch already running\"}\n");
  auto during = kit->hooks.fetchSummary();
  ASSERT_TRUE(during);
  EXPECT_TRUE(during->running);

  waitIdle();
  auto s = kit->fetcher->snapshot();
  EXPECT_TRUE(s.done);
  EXPECT_EQ(s.items.at(0).status, "done");
  // The fetcher goes idle before the hooks are called, so waitIdle is not enough. ensureLlama is
  // called last, so once it has counted, the restart hook has run too.
  for (int i = 0; i < 100 && ensured == 0; i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(restarted, 1);
  EXPECT_EQ(ensured, 1);
  auto r = request(http::testing::get("/api/fetch"));
  ASSERT_TRUE(r);
  // After the run the answer still comes from memory, in the record's own member order rather than
  // sorted.
  EXPECT_EQ(r->body, json::toCompact(s));
}

TEST_F(HandleFetchTest, PostWithABrokenManifestIs400) {
  // The array is left open, so loading fails and the handler answers before it claims a run.
  testkit::writeFile(tmp / "kit.json", "{\"items\": [");
  auto r = request(http::testing::get("/api/fetch", "Content-Length: 0\r\n", "POST"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("\"error\":\"kit.json: "), std::string::npos) << r->body;
  EXPECT_FALSE(kit->fetcher->snapshot().hasStarted());
}

TEST_F(HandleFetchTest, PostFromAnotherMachineIsRefused) {
  // The manifest is valid, so the peer address is the only reason left to refuse. The request is
  // built by hand because a client in this process would connect from the loopback.
  testkit::writeFile(tmp / "kit.json", R"({"kit_version":1,"name":"t","items":[]})");
  http::Request r;
  r.method = "POST";
  r.peer = "192.168.1.20:51000";
  http::testing::RecordingWriter w;
  handleFetch(*kit, r, w);
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body, "{\"error\":\"fetch can only be started from this computer\"}\n");
  EXPECT_FALSE(kit->fetcher->snapshot().hasStarted());
}

TEST_F(HandleFetchTest, EventStreamSendsChangesAndKeepAlives) {
  Client c(server.port());
  c.send(http::testing::get("/api/fetch?stream=1"));
  ASSERT_TRUE(c.readUntil("event: progress\ndata: {\"items\":[],\"running\":false}\n\n"));
  c.closedByServer(3500ms);  // reads for 3.5 s of no change
  const std::string& got = c.buffered();
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(got.find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_EQ(count(got, "event: progress"), 1u);
  // At one a second, 3.5 seconds should hold three keep-alives; the bounds leave one either way
  // for timing.
  size_t keepAlives = count(got, ": keepalive\n\n");
  EXPECT_GE(keepAlives, 2u);
  EXPECT_LE(keepAlives, 4u);

  // The Accept header asks for the stream too, and a change is sent as an event.
  Client a(server.port());
  a.send(http::testing::get("/api/fetch", "Accept: text/event-stream\r\n"));
  ASSERT_TRUE(a.readUntil("event: progress"));
  // Members are written out of order on purpose: the stream must notice the change at its next
  // one-second look and send them sorted.
  testkit::writeFile(tmp / "state/fetch.json", R"({"running":false,"items":null})");
  EXPECT_TRUE(a.readUntil(R"(data: {"items":null,"running":false})", 3s));
}

// Downloads keep the larger of 256 MiB and the smart-sync keep_free_gb free,
// read from the settings each time.
TEST_F(HandleFetchTest, DiskFloorFollowsTheSettings) {
  struct Case {
    const char* config;
    long long want;
  };
  // 0.1 GB is 100,000,000 bytes, below the 268,435,456 of 256 MiB, so the fixed floor wins. The
  // last case is held at 1e9 GB, which is 1e18 bytes.
  const Case cases[] = {
      {"{}", kDiskFloor},
      {R"({"smart_sync": {"enabled": true, "keep_free_gb": 0.1}})", kDiskFloor},
      {R"({"smart_sync": {"enabled": true, "keep_free_gb": 3}})", 3'000'000'000},
      {R"({"smart_sync": {"enabled": true, "keep_free_gb": 1e300}})", 1'000'000'000'000'000'000},
  };
  for (const auto& c : cases) {
    testkit::writeFile(tmp / "state/config.json", c.config);
    // Called through the fetcher, which also proves that setupFetcher installed the function and
    // that each call reads the file again.
    EXPECT_EQ(kit->fetcher->diskFloor(), c.want) << c.config;
  }
}

}  // namespace
}  // namespace stash
