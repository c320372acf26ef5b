// Hub sync through the built daemon: `stashd sync` and POST /api/sync
// against a fake hub on 127.0.0.1 (in this process), with the additions
// served by nginx. Removed and changed items end in the dated trash, never
// deleted; kit.json is always either the old or the new manifest.

#include "tests/sync_e2e.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <thread>

#include "core/base/http_testing.h"
#include "core/base/json.h"
#include "core/base/process.h"
#include "core/base/strf.h"
#include "core/testkit/testkit.h"
#include "sync/fake_hub.h"
#include "tests/nginx_fixture.h"

namespace stash {
namespace {

using namespace std::chrono_literals;
using synctest::FakeHub;
using synctest::kitJSON;
using synctest::probeEnv;
using synctest::Served;
using testkit::Nginx;
using testkit::TempDir;
using testkit::waitFor;

// The values go into the JSON as they are, so an id, url or dest must hold no quote or backslash.
std::string item(const std::string& id, const std::string& url, const std::string& dest) {
  return strf(R"({"id": "%s", "kind": "zim", "url": "%s", "dest": "%s"})", id.c_str(), url.c_str(),
              dest.c_str());
}

// The probe entry lets the command count as online without the internet. The 60 s limit has to
// cover the downloads too, since the command prints its report only after its fetch has ended.
testkit::RunResult syncCommand(const std::string& root, const FakeHub& hub) {
  return testkit::run({testkit::stashdBinary(), "sync", "--root", root}, {probeEnv(hub)}, {}, 60s);
}

// Every regular file below dir, as path relative to dir → content.
std::map<std::string, std::string> filesBelow(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file())
      out[std::filesystem::relative(it->path(), dir).string()] = testkit::readFile(it->path());
  }
  return out;
}

// Returns the path relative to root, as the report prints it. No folder and several folders both
// give "", so the caller's one check for empty catches a sync that trashed nothing as well as one
// that spread its files over two folders.
std::string onlyTrashDir(const std::string& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(root + "/state/trash", ec))
    names.push_back(e.path().filename().string());
  return names.size() == 1 ? "state/trash/" + names[0] : "";
}

// Each item stands for one outcome: "keep" is the same on both sides, "guide" has a new url for
// the same dest, "old" is gone from the hub and "fresh" is only there.
TEST(SyncE2E, SyncCommandPullsTrashesFetchesAndPrintsTheReport) {
  FakeHub hub;
  Nginx nginx;
  ASSERT_TRUE(hub.ok());
  ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
  TempDir kit;
  const std::string kitId = "north<&>";
  const std::string localText =
      kitJSON(hub, kitId,
              item("keep", nginx.put("/keep.zim", "keep"), "library/keep.zim") + "," +
                  item("guide", nginx.put("/guide-1.zim", "guide one"), "library/guide.zim") + "," +
                  item("old", nginx.put("/old.zim", "old"), "library/old.zim"));
  // The local files must exist before the sync, or there would be nothing to move to the trash and
  // "keep" would have to be downloaded.
  testkit::writeFile(kit / "kit.json", localText);
  testkit::writeFile(kit / "library/keep.zim", "keep");
  testkit::writeFile(kit / "library/guide.zim", "guide one");
  testkit::writeFile(kit / "library/old.zim", "old");
  const std::string hubText =
      kitJSON(hub, kitId,
              item("keep", nginx.put("/keep.zim", "keep"), "library/keep.zim") + "," +
                  item("guide", nginx.put("/guide-2.zim", "guide two"), "library/guide.zim") + "," +
                  item("fresh", nginx.put("/fresh.zim", "fresh"), "library/fresh.zim"));
  // The kit is registered under the id as it appears in the request path: < and > are
  // percent-encoded, while & may stand in a path segment as it is.
  hub.setKit("north%3C&%3E", hubText);

  auto run = syncCommand(kit.path(), hub);
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  // The folder's name depends on the date of the run, so it is read back from the disk and then
  // put into the expected report.
  const std::string trash = onlyTrashDir(kit.path());
  ASSERT_FALSE(trash.empty());
  // The file form: two-space indent, <, > and & escaped, one line break.
  EXPECT_EQ(run.out, strf(R"({
  "hub": "%s",
  "kit_id": "north\u003c\u0026\u003e",
  "pulled": true,
  "added": [
    "fresh"
  ],
  "changed": [
    "guide"
  ],
  "removed": [
    "old"
  ],
  "trashed": [
    "%s/library/guide.zim",
    "%s/library/old.zim"
  ]
}
)",
                          hub.base().c_str(), trash.c_str(), trash.c_str()));

  // Compared byte for byte: the hub's text must be stored as received, not parsed and written out
  // again.
  EXPECT_EQ(testkit::readFile(kit / "kit.json"), hubText);
  EXPECT_EQ(testkit::readFile(kit / "state/kit.json.prev"), localText);
  // The same dest now holds the new content while the old content sits in the trash, so the old
  // file was moved away and not overwritten.
  EXPECT_EQ(testkit::readFile(kit / "library/guide.zim"), "guide two");
  EXPECT_EQ(testkit::readFile(kit / "library/fresh.zim"), "fresh");
  EXPECT_EQ(testkit::readFile(kit / (trash + "/library/guide.zim")), "guide one");
  EXPECT_EQ(testkit::readFile(kit / (trash + "/library/old.zim")), "old");
  EXPECT_FALSE(testkit::exists(kit / "library/old.zim"));
  const std::string access = nginx.accessLog();
  EXPECT_NE(access.find("GET /fresh.zim"), std::string::npos) << access;
  EXPECT_NE(access.find("GET /guide-2.zim"), std::string::npos) << access;
  EXPECT_EQ(access.find("GET /keep.zim"), std::string::npos) << access;  // already present
}

TEST(SyncE2E, SyncCommandPrintsTheReportThenFailsOnABadHub) {
  FakeHub hub;
  ASSERT_TRUE(hub.ok());
  struct Case {
    int status;
    std::string body;
    std::string wantLog;
  };
  // Three ways for a hub to be bad: an HTTP error, a body that is not JSON, and valid JSON whose
  // dest climbs out of the kit. The last one must be refused before any path is used.
  const Case cases[] = {
      {500, "database on fire\n", "sync: hub: 500 Internal Server Error database on fire"},
      {200, "\x89PNG garbage", "sync: hub returned an invalid kit.json: "},
      {200, R"({"name": "x", "items": [{"id": "a", "kind": "zim", "dest": "../../etc/motd"}]})",
       R"(sync: hub kit has unsafe dest "../../etc/motd")"},
  };
  for (const auto& c : cases) {
    // A new kit for each case, so that a manifest changed by one case cannot hide or cause a
    // failure in the next.
    TempDir kit;
    const std::string localText = kitJSON(hub, "k", item("a", "u", "library/a.zim"));
    testkit::writeFile(kit / "kit.json", localText);
    hub.setKit("k", c.body, c.status);
    auto run = syncCommand(kit.path(), hub);
    // The reason goes to stderr and the exit status is 1, yet stdout must still be one parsable
    // report for scripts that read it.
    EXPECT_EQ(run.status, 1) << c.wantLog;
    EXPECT_NE(run.err.find(c.wantLog), std::string::npos) << run.err;
    auto report = json::parse(run.out);
    ASSERT_TRUE(report) << run.out;
    const json::Node* pulled = report->get("pulled");
    ASSERT_TRUE(pulled);
    EXPECT_FALSE(pulled->boolean);
    EXPECT_EQ(report->getString("kit_id"), "k");
    // A refused manifest must leave the local one as it was, byte for byte.
    EXPECT_EQ(testkit::readFile(kit / "kit.json"), localText);
  }
}

TEST(SyncE2E, SyncCommandOfflineSkips) {
  FakeHub hub;
  TempDir kit;
  testkit::writeFile(kit / "kit.json", kitJSON(hub, "k", ""));
  // Being offline is no failure, so the status is 0. The hub is up and could answer; the empty
  // request list below shows that the command did not even try.
  auto run =
      testkit::run({testkit::stashdBinary(), "sync", "--root", kit.path()}, {"STASHD_OFFLINE=1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\"skipped\": \"offline\""), std::string::npos) << run.out;
  EXPECT_TRUE(hub.kitRequests().empty());
}

TEST(SyncE2E, AnInterruptedSyncCommandStopsItsFetchAndStillReports) {
  FakeHub hub;
  Nginx nginx;
  ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
  TempDir kit, out;
  testkit::writeFile(kit / "kit.json", kitJSON(hub, "k", ""));
  // 40 MB at 4 MB/s: far from done when the interrupt comes.
  hub.setKit("k", kitJSON(hub, "k",
                          item("big", nginx.put("/slow/big.zim", std::string(40'000'000, 'b')),
                               "library/big.zim")));
  // Spawned directly rather than through testkit::run, because the test needs the pid to send a
  // signal while the command is still running. The output goes to files that are read after the
  // exit.
  proc::SpawnOptions o;
  o.argv = {testkit::stashdBinary(), "sync", "--root", kit.path()};
  o.env = {probeEnv(hub)};
  o.stdoutPath = out / "out";
  o.stderrPath = out / "err";
  auto pid = proc::spawn(o);
  ASSERT_TRUE(pid);
  // The .part file shows that the pull is over and the download has begun. An interrupt sent
  // earlier could hit the request to the hub and test something else.
  ASSERT_TRUE(waitFor([&] { return testkit::exists(kit / "library/big.zim.part"); }, 20s));
  ::kill(*pid, SIGINT);
  auto st = proc::wait(*pid, 20s);
  // A command that is still running is killed and reaped before the assertion, since a failed
  // ASSERT leaves the test at once and would leave the process behind.
  if (!st) {
    ::kill(*pid, SIGKILL);
    proc::wait(*pid);
  }
  ASSERT_TRUE(st) << "stashd sync ignored the interrupt";
  EXPECT_EQ(*st, 0) << testkit::readFile(out / "err");  // the pull itself succeeded
  const std::string report = testkit::readFile(out / "out");
  EXPECT_NE(report.find(R"("fetch_error": "context canceled")"), std::string::npos) << report;
  EXPECT_TRUE(testkit::exists(kit / "library/big.zim.part"));  // kept for resuming
}

TEST(SyncE2E, ApiSyncAnswersBeforeTheFetchEnds) {
  FakeHub hub;
  Nginx nginx;
  ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
  TempDir kit;
  testkit::writeFile(kit / "kit.json", kitJSON(hub, "k", ""));
  // 8 MB at 4 MB/s: the download outlasts the request by far.
  const std::string big(8'000'000, 'z');
  hub.setKit("k",
             kitJSON(hub, "k", item("big", nginx.put("/slow/big.zim", big), "library/big.zim")));
  // The hub's kit is set before the daemon starts, while the local manifest is empty, so the big
  // item can only come from the sync asked for below.
  Served s(kit.path(), hub);
  ASSERT_TRUE(s.daemon.waitReady(s.port)) << s.daemon.log();

  auto got = testkit::httpRequest(s.port, "GET", "/api/sync");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 405);
  EXPECT_EQ(got->body, "{\"error\":\"POST only\"}\n");

  got = testkit::httpRequest(s.port, "POST", "/api/sync");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200) << got->body;
  // The API's report is compact, without the spaces and line breaks of the command's form, hence
  // the different search text.
  EXPECT_NE(got->body.find(R"("added":["big"])"), std::string::npos) << got->body;
  EXPECT_EQ(got->body.find("fetch_error"), std::string::npos);
  // Asked right after the answer: at 4 MB/s the 8 MB take about two seconds, and the run must be
  // seen within that time.
  auto progress = testkit::httpRequest(s.port, "GET", "/api/fetch");
  ASSERT_TRUE(progress);
  EXPECT_NE(progress->body.find("\"running\":true"), std::string::npos) << progress->body;
  EXPECT_NE(testkit::readFile(kit / "library/big.zim"), big);

  EXPECT_TRUE(waitFor([&] { return testkit::readFile(kit / "library/big.zim") == big; }, 30s))
      << s.daemon.log();
  EXPECT_EQ(s.daemon.stop(), 0);
}

// The local kit has a and b, the hub only a. Whichever sync goes first removes b, and one that
// starts from its result finds nothing to remove, so the two reports show the order.
TEST(SyncE2E, ACommandLineSyncWaitsForTheDaemonsSync) {
  FakeHub hub;
  TempDir kit;
  const std::string hubText = kitJSON(hub, "k", item("a", "u", "library/a.zim"));
  testkit::writeFile(
      kit / "kit.json",
      kitJSON(hub, "k", item("a", "u", "library/a.zim") + "," + item("b", "u", "library/b.zim")));
  testkit::writeFile(kit / "library/b.zim", "b");
  hub.setKit("k", hubText);
  Served s(kit.path(), hub);
  ASSERT_TRUE(s.daemon.waitReady(s.port)) << s.daemon.log();

  hub.holdKits();  // the daemon's sync holds its turn while the hub is silent
  std::optional<testkit::RawResponse> daemonAnswer;
  // Both calls block until the hub is released, so each has its own thread. Their results are read
  // only after the joins, which makes a lock unnecessary.
  std::thread viaApi([&] { daemonAnswer = testkit::httpRequest(s.port, "POST", "/api/sync"); });
  // The command may start only when the daemon's request has reached the hub; otherwise the
  // command could take the first turn and the reports would be swapped.
  ASSERT_TRUE(hub.waitKitRequests(1));
  testkit::RunResult cli;
  std::thread viaCli([&] { cli = syncCommand(kit.path(), hub); });
  EXPECT_FALSE(hub.waitKitRequests(2, 700ms));  // the command waits its turn
  hub.release();
  viaApi.join();
  viaCli.join();
  ASSERT_TRUE(daemonAnswer);
  EXPECT_EQ(daemonAnswer->status, 200) << daemonAnswer->body;
  EXPECT_NE(daemonAnswer->body.find(R"("removed":["b"])"), std::string::npos);
  EXPECT_EQ(cli.status, 0) << cli.err;
  // It compared against the daemon's result: nothing left to remove.
  EXPECT_NE(cli.out.find("\"removed\": []"), std::string::npos) << cli.out;
  // The second request did come, after the release: the command waited and then synced, it did not
  // skip.
  EXPECT_EQ(hub.kitRequests().size(), 2u);
  EXPECT_EQ(testkit::readFile(kit / "kit.json"), hubText);
  // Not the manifest the test began with: the command's pull saved the kit.json it found, which
  // the daemon had already replaced with the hub's text.
  EXPECT_EQ(testkit::readFile(kit / "state/kit.json.prev"), hubText);
}

// Killed with SIGKILL at some moment of a sync that trashes many items: the
// manifest is the old or the new one, every old file is still somewhere
// (its place or the trash), nothing outside the kit is touched, and the next
// sync finishes the job.
TEST(SyncE2E, KilledMidSyncLosesNothing) {
  FakeHub hub;
  Nginx nginx;
  ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
  // With these numbers f0 to f9 stay, f10 to f19 get a new source and f20 to f1199 are removed, so
  // 1190 files must move to the trash, enough work for a kill to land in the middle.
  constexpr int kItems = 1200;
  constexpr int kKept = 10;
  std::string oldItems, newItems;
  // Nothing needs to come from the port 1 address: the old files are already in place. The kept
  // items repeat the same url and dest, so they count as unchanged.
  for (int i = 0; i < kItems; i++) {
    std::string id = strf("f%d", i), dest = strf("library/f%d.zim", i);
    oldItems += (i ? "," : "") + item(id, "http://127.0.0.1:1/none", dest);
    if (i < kKept)
      newItems += item(id, "http://127.0.0.1:1/none", dest) + ",";
    else if (i < 2 * kKept)  // changed: a new source
      newItems += item(id, nginx.put("/slow/" + id, std::string(400'000, 'n')), dest) + ",";
  }
  // Each entry above ends in a comma, so this last item is also what keeps the list valid JSON.
  newItems +=
      item("extra", nginx.put("/slow/extra", std::string(400'000, 'x')), "library/extra.zim");

  // Which step a delay hits depends on the machine, so the checks accept either manifest and
  // derive from it what else must hold.
  for (int delayMs : {0, 2, 5, 10, 20, 40, 80}) {
    SCOPED_TRACE(strf("killed %d ms after the request", delayMs));
    TempDir top;
    // The kit is a folder inside the temporary one, so that a file beside it can show whether
    // anything outside the kit was touched.
    const std::string root = top / "kit";
    testkit::writeFile(top / "outside/keep.txt", "outside");
    const std::string oldText = kitJSON(hub, "k", oldItems);
    const std::string newText = kitJSON(hub, "k", newItems);
    testkit::writeFile(root + "/kit.json", oldText);
    // Each file's content is its own id, so an old file can be recognised wherever it has been
    // moved.
    for (int i = 0; i < kItems; i++)
      testkit::writeFile(root + strf("/library/f%d.zim", i), strf("f%d", i));
    hub.setKit("k", newText);

    {
      Served s(root, hub);
      ASSERT_TRUE(s.daemon.waitReady(s.port)) << s.daemon.log();
      // A raw client sends the request without waiting for the answer; a call that waited would
      // return only after the sync, too late for the kill.
      http::testing::Client c(s.port);
      ASSERT_TRUE(
          c.send("POST /api/sync HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      ::kill(s.daemon.pid(), SIGKILL);
    }
    EXPECT_EQ(testkit::unparsableJSON(root), std::vector<std::string>{});

    const std::string now = testkit::readFile(root + "/kit.json");
    EXPECT_TRUE(now == oldText || now == newText) << now.substr(0, 200);
    // The file is missing if the kill came before it was saved. If it is there, it must be
    // complete.
    if (testkit::exists(root + "/state/kit.json.prev")) {
      EXPECT_EQ(testkit::readFile(root + "/state/kit.json.prev"), oldText);
    }
    EXPECT_EQ(filesBelow(top / "outside"),
              (std::map<std::string, std::string>{{"keep.txt", "outside"}}));
    // Counts contents, not paths, over the library and the trash. For f15 a count of 0 means the
    // file was lost and 2 that it was copied but not moved. New downloads have other contents and
    // do not disturb the counts.
    auto checkNothingLost = [&](bool allRemovedTrashed) {
      auto trashed = filesBelow(root + "/state/trash");
      std::map<std::string, int> copies;  // old content → where it is found
      for (const auto& [path, content] : filesBelow(root + "/library"))
        copies[content]++;
      for (const auto& [path, content] : trashed)
        copies[content]++;
      for (int i = 0; i < kItems; i++) {
        const std::string content = strf("f%d", i);
        EXPECT_EQ(copies[content], 1) << content;
        // Only the old content is ruled out here: the place of f10 to f19 may already hold the new
        // download, or nothing yet.
        if (allRemovedTrashed && i >= kKept) {
          EXPECT_NE(testkit::readFile(root + strf("/library/f%d.zim", i)), content);
        }
      }
    };
    // If the new manifest is in place, all moves must be complete. This fixes the order of a sync:
    // trash first, write kit.json last.
    checkNothingLost(now == newText);

    // Started again, the daemon serves. A sync brings the new manifest if the
    // kill came before it was written; a fetch brings what the killed run
    // had not finished.
    {
      Served s(root, hub);
      ASSERT_TRUE(s.daemon.waitReady(s.port)) << s.daemon.log();
      EXPECT_EQ(s.daemon.stop(), 0);
    }
    // Run after the daemon has stopped. Whatever the kill left, one more sync must end with the
    // new manifest and every removed or changed file in the trash.
    auto run = syncCommand(root, hub);
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    EXPECT_EQ(testkit::readFile(root + "/kit.json"), newText);
    checkNothingLost(true);
    run = testkit::run({testkit::stashdBinary(), "fetch", "--root", root});
    ASSERT_EQ(run.status, 0) << run.err;
    for (int i = kKept; i < 2 * kKept; i++)
      EXPECT_EQ(testkit::readFile(root + strf("/library/f%d.zim", i)), std::string(400'000, 'n'));
    EXPECT_EQ(testkit::readFile(root + "/library/extra.zim"), std::string(400'000, 'x'));
  }
}

}  // namespace
}  // namespace stash
