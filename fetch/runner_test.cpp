/*
 * Runs the Fetcher against a local fault server and a temporary kit, then checks the rows in
 * memory, the state file, the files on the drive and the requests the server saw. Most tests build
 * a manifest with file(), call Run and look at the outcome; two call claim by themselves to hold
 * the fetcher in its running state. The server's request count is what proves that an item was
 * settled without the network.
 */
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <thread>

#include "core/base/fs.h"
#include "core/base/httpc.h"
#include "core/base/json.h"
#include "core/base/timefmt.h"
#include "core/testkit/testkit.h"
#include "fetch/fault_server.h"
#include "fetch/fetcher.h"

namespace stash {
namespace {

using namespace std::chrono_literals;
using fetchtest::Fault;
using fetchtest::FaultServer;
using fetchtest::pattern;

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Retries wait 1 ms in place of a second or more.
    f.backoff = [](int) { return 1ms; };
  }
  // A sizeMb of 0 means no estimate, which turns off the size test. The destination comes from the
  // id, so items with different ids do not share a file even when they share a path on the server.
  Item file(const std::string& id, const std::string& path, double sizeMb = 0) {
    Item it;
    it.id = id;
    it.kind = "zim";
    it.title = "Title " + id;
    it.url = srv.url(path);
    it.dest = "library/" + id + ".zim";
    it.sizeMb = sizeMb;
    return it;
  }
  FetchState stateFile() {
    auto s = json::read<FetchState>(testkit::readFile(tmp / "state/fetch.json"));
    // A state file that does not parse fails the test here, yet an empty state is returned so that
    // the remaining checks can still report.
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return s.value_or(FetchState{});
  }

  testkit::TempDir tmp;
  FaultServer srv;
  // The platform set is fixed and not taken from the host, so the skip test gives the same result
  // on every machine.
  Fetcher f{tmp.path(), std::make_shared<httpc::Client>(), std::set<std::string>{"linux-amd64"}};
};

TEST_F(RunTest, FailingItemDoesNotStopTheRun) {
  srv.put("/a", {pattern(1000, 1)});
  srv.put("/c", {pattern(2000, 3)});
  Manifest m;
  // Nothing is put at /missing, so b gets a 404 between two items that work.
  m.items = {file("a", "/a"), file("b", "/missing"), file("c", "/c")};
  auto st = f.Run({}, m);
  ASSERT_FALSE(st);
  const std::string bErr = "GET " + srv.url("/missing") + ": 404 Not Found";
  // The message gains a layer at each level: the request error, the address tried, then the item
  // id. The row keeps it without the id.
  EXPECT_EQ(st.error().message, "b: " + srv.url("/missing") + ": " + bErr);

  // The record in memory and the one on the drive must agree once the run is over.
  for (const FetchState& s : {f.snapshot(), stateFile()}) {
    EXPECT_FALSE(s.running);
    EXPECT_TRUE(s.done);
    EXPECT_EQ(s.platform, kPlatform);
    EXPECT_EQ(s.error, st.error().message);
    ASSERT_EQ(s.items.size(), 3u);
    EXPECT_EQ(s.items[0].status, "done");
    EXPECT_EQ(s.items[0].title, "Title a");
    EXPECT_EQ(s.items[1].status, "error");
    EXPECT_EQ(s.items[1].error, srv.url("/missing") + ": " + bErr);
    EXPECT_EQ(s.items[2].status, "done");
    EXPECT_EQ(s.items[2].bytes, 2000);
    // 1000 for a, nothing for b and 2000 for c.
    EXPECT_EQ(s.bytes, 3000);
  }
  EXPECT_EQ(testkit::readFile(tmp / "library/c.zim"), pattern(2000, 3));
}

TEST_F(RunTest, ExistingFileCountsAsPresentFromEightyFivePercent) {
  struct Case {
    size_t onDisk;
    const char* want;
  };
  // size_mb 0.01 is 10,000 bytes; the bar is 8,500.
  for (const Case c : {Case{9000, "present"}, Case{8000, "done"}}) {
    // Written again for each case, since the download in the second replaces it.
    testkit::writeFile(tmp / "library/x.zim", std::string(c.onDisk, 'o'));
    srv.put("/x", {pattern(10'000)});
    // The server counts over the whole test, so the first case compares with the count taken
    // before its run.
    int before = srv.total();
    Manifest m;
    m.items = {file("x", "/x", 0.01)};
    ASSERT_TRUE(f.Run({}, m)) << c.onDisk;
    auto row = f.snapshot().items[0];
    EXPECT_EQ(row.status, c.want) << c.onDisk;
    if (std::string(c.want) == "present") {
      EXPECT_EQ(srv.total(), before) << "no network access for a present item";
      EXPECT_EQ(row.bytes, 9000);
      // The real size takes the place of the 10,000-byte estimate.
      EXPECT_EQ(row.total, 9000);
    } else {
      EXPECT_EQ(testkit::readFile(tmp / "library/x.zim"), pattern(10'000));
      EXPECT_EQ(row.bytes, 10'000);
    }
  }
}

TEST_F(RunTest, MultiFileItemFetchesOnlyTheMissingFile) {
  srv.put("/one", {pattern(100, 1)});
  srv.put("/two", {pattern(300, 2)});
  testkit::writeFile(tmp / "voice/one.bin", pattern(100, 1));
  Item it;
  it.id = "voice";
  it.kind = "voice";
  it.sizeMb = 5;  // no size test for several files
  it.files = {ItemFile{srv.url("/one"), "voice/one.bin", "", {}},
              ItemFile{srv.url("/two"), "voice/two.bin", "", {}}};
  Manifest m;
  m.items = {it};
  ASSERT_TRUE(f.Run({}, m));
  // With several files there is no minimum size, so one.bin is taken as present simply because it
  // exists.
  EXPECT_TRUE(srv.requests("/one").empty());
  EXPECT_EQ(srv.requests("/two").size(), 1u);
  auto row = f.snapshot().items[0];
  EXPECT_EQ(row.status, "done");
  // 100 bytes already there plus 300 downloaded. One fetched file is enough to make the row done
  // and not present.
  EXPECT_EQ(row.bytes, 400);
  EXPECT_EQ(row.total, 5'000'000);  // the estimate stays while larger
}

TEST_F(RunTest, RuntimeForAnotherPlatformIsSkippedUnlessAllPlatforms) {
  srv.put("/rt", {pattern(500)});
  Item rt = file("rt", "/rt");
  rt.kind = "runtime";
  rt.platform = "darwin-arm64";
  // 500 bytes, exactly what the server sends, so the download in the second half passes the size
  // test.
  rt.sizeMb = 0.0005;
  Manifest m;
  m.items = {rt};
  ASSERT_TRUE(f.Run({}, m));
  auto row = f.snapshot().items[0];
  EXPECT_EQ(row.status, "skipped");
  EXPECT_EQ(row.note, "runtime for darwin-arm64");
  // The estimate is dropped for a skipped row, so it adds nothing to the overall total.
  EXPECT_EQ(row.total, 0);
  EXPECT_EQ(srv.total(), 0);

  // No platform set at all, which is different from an empty set: nothing is filtered out.
  Fetcher all(tmp.path(), std::make_shared<httpc::Client>(), std::nullopt);
  ASSERT_TRUE(all.Run({}, m));
  EXPECT_EQ(all.snapshot().items[0].status, "done");
}

TEST_F(RunTest, BadItemsEndAsRowErrorsAndTouchNothingOutside) {
  testkit::TempDir outside;
  struct Case {
    std::string dest;
    std::string url;
    const char* want;
  };
  // The first path climbs out of the kit towards the other temporary directory and the second is
  // absolute. The last two lack a destination or an address, which is refused before any path is
  // looked at.
  const Case cases[] = {
      {"../" + fsx::baseName(outside.path()) + "/evil", "/x", "unsafe path"},
      {"/etc/evil", "/x", "unsafe path \"/etc/evil\""},
      {"", "/x", "item has neither url+dest nor files[]"},
      {"library/x.zim", "", "item has neither url+dest nor files[]"},
  };
  srv.put("/x", {pattern(10)});
  for (const auto& c : cases) {
    Item it = file("bad", "/x");
    it.dest = c.dest;
    if (c.url.empty())
      it.url.clear();
    Manifest m;
    m.items = {it};
    // The same fetcher serves every case, which works because a failed run still clears running
    // and lets the next claim through.
    auto st = f.Run({}, m);
    ASSERT_FALSE(st) << c.dest;
    EXPECT_NE(st.error().message.find(c.want), std::string::npos) << st.error().message;
    EXPECT_EQ(f.snapshot().items[0].status, "error");
  }
  // Each case fails before a request is made, although /x would have answered.
  EXPECT_EQ(srv.total(), 0);
  EXPECT_FALSE(testkit::exists(outside / "evil"));
}

// A size_mb past any real file is held at a petabyte: the estimate, the
// row's total and the size test stay meaningful instead of overflowing.
TEST_F(RunTest, HugeSizeEstimateIsClampedAndStillTested) {
  srv.put("/x", {pattern(1000)});
  Item it = file("huge", "/x", 1e300);
  Manifest m;
  m.items = {it};
  EXPECT_EQ(it.sizeBytes(), kMaxItemBytes);
  auto st = f.Run({}, m);
  ASSERT_FALSE(st);
  // The 1000 bytes arrive but fall far short of the clamped estimate, so the size test still
  // rejects them and nothing is left at the destination.
  EXPECT_NE(st.error().message.find("size mismatch: got 1000 bytes, manifest says ~" +
                                    std::to_string(kMaxItemBytes)),
            std::string::npos)
      << st.error().message;
  EXPECT_FALSE(testkit::exists(tmp / "library/huge.zim"));
}

TEST_F(RunTest, OneRunAtATime) {
  Manifest m;
  m.items = {file("a", "/a")};
  // Claimed but not run, so the fetcher stays busy. Run must fail on its own claim and leave the
  // first one as it was.
  ASSERT_TRUE(f.claim(m));
  auto st = f.Run({}, m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "fetch already running");
  EXPECT_TRUE(f.snapshot().running);
}

TEST_F(RunTest, CancelledRunStopsBeforeTheNextItem) {
  srv.put("/a", {pattern(100)});
  Manifest m;
  m.items = {file("a", "/a"), file("b", "/a")};
  std::stop_source stop;
  // Stopped before the run begins. The claim still succeeds and lays out the rows, but the check
  // ahead of the first item ends the walk, so b stays pending and the server sees no request.
  stop.request_stop();
  auto st = f.Run(stop.get_token(), m);
  ASSERT_FALSE(st);
  EXPECT_TRUE(isCanceled(st.error()));
  EXPECT_EQ(f.snapshot().error, "context canceled");
  EXPECT_EQ(f.snapshot().items[1].status, "pending");
  EXPECT_EQ(srv.total(), 0);
}

TEST_F(RunTest, StateFileWritesAreThrottledExceptForced) {
  Manifest m;
  m.items = {file("a", "/a")};
  ASSERT_TRUE(f.claim(m));
  EXPECT_EQ(stateFile().items[0].status, "pending");  // written at the start
  // Falls within 500 ms of the write made by claim, so the change shows in the snapshot but not
  // yet in the file.
  f.update(
      0, [](FetchItem& r) { r.bytes = 5; }, false);
  EXPECT_EQ(stateFile().items[0].bytes, 0) << "an unforced change right after a write waits";
  EXPECT_EQ(f.snapshot().bytes, 5);
  f.update(
      0, [](FetchItem& r) { r.status = "downloading"; }, true);
  EXPECT_EQ(stateFile().items[0].status, "downloading");
  // Longer than the 500 ms limit, so the next unforced change is due and goes to the file.
  std::this_thread::sleep_for(600ms);
  f.update(
      0, [](FetchItem& r) { r.bytes = 9; }, false);
  EXPECT_EQ(stateFile().bytes, 9);
}

// Present items are not each written at once, yet the file ends in the
// run's final state: every row present, the downloaded one done, the sums.
TEST_F(RunTest, ManyPresentItemsStillEndInTheFinalStateFile) {
  srv.put("/new", {pattern(3000, 5)});
  Manifest m;
  for (int i = 0; i < 300; i++) {
    Item it = file("p" + std::to_string(i), "/unused");
    testkit::writeFile(tmp / it.dest, "on the drive");
    m.items.push_back(it);
  }
  m.items.push_back(file("new", "/new"));
  // A present item after the downloaded one: its update is not forced, so it may reach the file
  // only through the write that ends the run.
  m.items.push_back(file("last", "/unused"));
  testkit::writeFile(tmp / m.items.back().dest, "on the drive too");
  ASSERT_TRUE(f.Run({}, m));
  FetchState s = stateFile();
  EXPECT_FALSE(s.running);
  EXPECT_TRUE(s.done);
  ASSERT_EQ(s.items.size(), 302u);
  for (size_t i = 0; i < s.items.size(); i++) {
    // Index 300 is the downloaded item; the 300 before it and the one after were already there.
    EXPECT_EQ(s.items[i].status, i == 300 ? "done" : "present") << s.items[i].id;
  }
  EXPECT_EQ(s.items[300].bytes, 3000);
  EXPECT_EQ(s.items[301].bytes, 16);
  // The first text is 12 bytes long and the last 16, so the sum is 6616.
  EXPECT_EQ(s.bytes, 300 * 12 + 3000 + 16);
}

TEST_F(RunTest, StateFileShape) {
  srv.put("/a", {pattern(10)});
  Manifest m;
  m.items = {file("a", "/a")};
  ASSERT_TRUE(f.Run({}, m));
  std::string text = testkit::readFile(tmp / "state/fetch.json");
  auto n = json::parse(text);
  ASSERT_TRUE(n);
  std::vector<std::string> keys;
  for (const auto& [k, v] : n->members)
    keys.push_back(k);
  // The order of the members is part of the shape. A run without failures has no error member.
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "done", "platform", "started", "updated",
                                            "bytes", "total", "items"}));
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  std::regex rfc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))");
  EXPECT_TRUE(std::regex_match(n->getString("started"), rfc)) << n->getString("started");
  // The temporary file of the atomic write must not stay behind.
  EXPECT_FALSE(testkit::exists(tmp / "state/fetch.json.tmp"));
  EXPECT_EQ(FetchState{}.started, "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace stash
