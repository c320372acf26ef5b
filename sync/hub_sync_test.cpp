/*
 * Runs hub syncs against a fake hub and a kit in a temporary directory, then compares the report,
 * the files on disk and the requests the hub received. A typical case writes a local kit.json,
 * gives the hub its answer with setKit and calls syncNow with wait set, so that the fetch has
 * ended before files are read. The fixture swaps two kit hooks for counters, which show what a
 * sync set going afterwards. Cases about concurrency hold the hub's answers, or the sync turn
 * itself, to force an order of events. syncConfOf and itemChanged are checked from plain tables
 * without a kit.
 */
#include "sync/hub_sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/base/fs.h"
#include "core/base/strf.h"
#include "core/testkit/testkit.h"
#include "fetch/fetcher.h"
#include "fetch/handle_fetch.h"
#include "sync/fake_hub.h"
#include "sync/sync_state.h"

namespace stash {
namespace {

using namespace std::chrono_literals;
using synctest::FakeHub;

// A kit.json bound to the fake hub as "team/kit", with the given items.
std::string kitJSON(const FakeHub& hub, const std::string& items, const std::string& extra = "") {
  // The two slashes after the hub base are deliberate: reports must show hub.base() without them.
  // A non-empty extra lands between the sync member and items, so it has to end with its own
  // comma.
  return strf(R"({"kit_version": 1, "name": "t", "sync": {"hub": "%s//", "kit_id": "team/kit"},%s
  "items": [%s]})",
              hub.base().c_str(), extra.c_str(), items.c_str());
}

// The text of more follows the dest value directly, so it must start with a comma, as in `,
// "sha256": "ab"`. Values are pasted in without JSON escaping.
std::string item(const std::string& id, const std::string& url, const std::string& dest,
                 const std::string& more = "") {
  return strf(R"({"id": "%s", "kind": "zim", "url": "%s", "dest": "%s"%s})", id.c_str(),
              url.c_str(), dest.c_str(), more.c_str());
}

class HubSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hub.ok());
    kit = synctest::onlineKit(tmp.path(), hub);
    // Both hooks only count their calls, so a test can tell a removal (restart alone) from a fetch
    // (restart and ensure).
    kit->hooks.restartKiwixIfChanged = [this] { restarts++; };
    kit->hooks.ensureLlama = [this](std::stop_token) { ensures++; };
  }
  void writeKit(const std::string& text) { testkit::writeFile(tmp / "kit.json", text); }
  std::string read(const std::string& rel) const { return testkit::readFile(tmp / rel); }
  bool has(const std::string& rel) const { return testkit::exists(tmp / rel); }
  // The one dated folder under state/trash.
  std::string trashDir() const {
    // Gives "" for no folder and also for several, so a caller that expects one dated folder fails
    // in both cases.
    auto names = fsx::listDir(tmp / "state/trash");
    return names.size() == 1 ? "state/trash/" + names[0] : "";
  }
  void waitFetchIdle() {
    // Gives up after 400 rounds of 25 ms, about 10 seconds, without failing; the assertion that
    // follows is what reports a fetch that is still running.
    for (int i = 0; i < 400 && kit->fetcher->snapshot().running; i++)
      std::this_thread::sleep_for(25ms);
  }

  // Members are destroyed in reverse order, so the kit goes before the directory and the hub it
  // works with. Keep hub and tmp declared ahead of it.
  FakeHub hub;
  testkit::TempDir tmp;
  std::unique_ptr<Kit> kit;
  // Atomic because a background fetch can call the hooks while the test thread polls the counts.
  std::atomic<int> restarts{0}, ensures{0};
};

TEST_F(HubSyncTest, AnUnboundKitUsesTheDefaultHubAndPullsNothing) {
  writeKit(R"({"kit_version": 1, "name": "t", "items": []})");
  auto got = syncNow(*kit, {}, true);
  ASSERT_TRUE(got.status);
  // Pins the exact JSON: pulled and the four lists are written even when false or empty, while
  // kit_id, weather and fetch_error disappear when empty.
  EXPECT_EQ(json::dumpCompact(json::encode(got.report)),
            R"({"hub":"https://hub.fern-kit.org/api","pulled":false,"added":[],"changed":[],)"
            R"("removed":[],"trashed":[],"skipped":"kit has no kit_id; nothing to pull"})");
  EXPECT_TRUE(hub.kitRequests().empty());
}

TEST_F(HubSyncTest, OfflineSkipsBeforeAnything) {
  writeKit(kitJSON(hub, ""));
  kit->forceOffline = true;
  auto got = syncNow(*kit, {}, true);
  ASSERT_TRUE(got.status);
  EXPECT_EQ(got.report.skipped, "offline");
  EXPECT_EQ(got.report.hub, hub.base());
  // The manifest does name a kit id, yet the report has none: the offline answer is given once the
  // hub is known and before the id is filled in.
  EXPECT_TRUE(got.report.kitId.empty());
  EXPECT_TRUE(hub.kitRequests().empty());
}

TEST_F(HubSyncTest, PullTrashesRemovedAndChangedAndFetchesTheNewKit) {
  const std::string oldUrl = hub.fileURL("old.zim");
  // keep: only its checksum changes; moved: a new url; gone: a two-file item
  // the hub drops; book: an archive folder the hub drops.
  const std::string localText =
      kitJSON(hub, item("keep", hub.fileURL("keep.zim"), "library/keep.zim") + "," +
                       item("moved", oldUrl, "library/moved.zim") + "," +
                       R"({"id": "gone", "kind": "pmtiles", "files": [
                         {"url": "x", "dest": "maps/a.pmtiles"},
                         {"url": "y", "dest": "maps/b.pmtiles"}]},)" +
                       R"({"id": "book", "kind": "docs", "archive": "zip", "url": "z",
                         "dest": "local/book/"})");
  // The exact text is kept in localText because state/kit.json.prev must later match it byte for
  // byte, which a re-encoded manifest would not guarantee.
  writeKit(localText);
  testkit::writeFile(tmp / "library/keep.zim", "keep");
  testkit::writeFile(tmp / "library/moved.zim", "old copy");
  testkit::writeFile(tmp / "maps/a.pmtiles", "a");  // b is not on the drive
  testkit::writeFile(tmp / "local/book/page.html", "page");

  hub.putFile("moved-2.zim", "new copy");
  hub.putFile("fresh.zim", "fresh");
  const std::string hubText = kitJSON(
      hub, item("fresh", hub.fileURL("fresh.zim"), "library/fresh.zim") + "," +
               item("keep", hub.fileURL("keep.zim"), "library/keep.zim", R"(, "sha256": "ab")") +
               "," + item("moved", hub.fileURL("moved-2.zim"), "library/moved.zim"));
  // The id's slash is escaped, so "team/kit" stays a single path segment. The fake hub is keyed by
  // that escaped form, and the request target below confirms it.
  hub.setKit("team%2Fkit", hubText);

  auto got = syncNow(*kit, {}, true);
  ASSERT_TRUE(got.status) << got.status.error().message;
  const SyncReport& r = got.report;
  EXPECT_EQ(r.hub, hub.base());  // trailing slashes dropped
  EXPECT_EQ(r.kitId, "team/kit");
  EXPECT_TRUE(r.pulled);
  // "keep" belongs in none of the three lists: the hub only added a checksum to it, and an item's
  // own checksum is not a reason to fetch again.
  EXPECT_EQ(r.added, std::vector<std::string>{"fresh"});
  EXPECT_EQ(r.changed, std::vector<std::string>{"moved"});
  EXPECT_EQ(r.removed, (std::vector<std::string>{"gone", "book"}));
  const std::string trash = trashDir();
  ASSERT_FALSE(trash.empty());
  // The missing maps/b.pmtiles leaves no entry and causes no error. The archive folder is one
  // entry for the whole directory, with the trailing slash of "local/book/" gone.
  EXPECT_EQ(r.trashed,
            (std::vector<std::string>{trash + "/library/moved.zim", trash + "/maps/a.pmtiles",
                                      trash + "/local/book"}));
  EXPECT_TRUE(r.fetchError.empty()) << r.fetchError;
  EXPECT_TRUE(r.weather.empty());

  // Nothing deleted: the old copies are in the trash under their own paths.
  EXPECT_EQ(read(trash + "/library/moved.zim"), "old copy");
  EXPECT_EQ(read(trash + "/maps/a.pmtiles"), "a");
  EXPECT_EQ(read(trash + "/local/book/page.html"), "page");
  EXPECT_FALSE(has("maps/a.pmtiles"));
  EXPECT_FALSE(has("local/book"));
  // Both manifests byte for byte; the fetcher brought the additions.
  EXPECT_EQ(read("kit.json"), hubText);
  EXPECT_EQ(read("state/kit.json.prev"), localText);
  EXPECT_FALSE(has("kit.json.tmp"));
  EXPECT_EQ(read("library/moved.zim"), "new copy");
  EXPECT_EQ(read("library/fresh.zim"), "fresh");
  EXPECT_EQ(read("library/keep.zim"), "keep");
  // One restart and one ensure cover the whole sync, although it added, changed and removed items.
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_EQ(ensures.load(), 1);

  auto asked = hub.kitRequests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "/api/kits/team%2Fkit");
  EXPECT_EQ(asked[0].accept, "application/json");
  EXPECT_EQ(asked[0].userAgent, "fern-kit/0.1 (+https://github.com/fern-kit/stashd)");
  // Replacing the manifest must not leave it with tighter permissions: after masking off the file
  // type, the mode has to be 0644, readable by everyone and writable by the owner.
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "kit.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(HubSyncTest, RemovalsOnlyRestartTheLibraryAndStartNoFetch) {
  // library/a.zim is never put on disk. Since the item is the same on both sides, the missing file
  // alone must not start a fetch.
  writeKit(kitJSON(hub, item("a", "u", "library/a.zim") + "," + item("b", "u", "library/b.zim")));
  testkit::writeFile(tmp / "library/b.zim", "b");
  hub.setKit("team%2Fkit", kitJSON(hub, item("a", "u", "library/a.zim")));
  auto got = syncNow(*kit, {}, true);
  ASSERT_TRUE(got.status) << got.status.error().message;
  EXPECT_EQ(got.report.removed, std::vector<std::string>{"b"});
  EXPECT_EQ(got.report.trashed.size(), 1u);
  // The removal needs a library restart of its own here, because no fetch runs that could end with
  // one.
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_EQ(ensures.load(), 0);
  EXPECT_FALSE(kit->fetcher->snapshot().hasStarted());
}

TEST_F(HubSyncTest, ABadHubAnswerLeavesTheKitAsItWas) {
  struct Case {
    int status;
    std::string body;
    // Only the start of the message is compared, since what follows a decoding failure is the JSON
    // reader's own wording.
    std::string wantPrefix;
  };
  const std::string one = item("a", "u", "library/a.zim");
  // Some rows differ in subtle ways. The 404 body is trimmed, and an empty 500 body still leaves
  // the space after the status text. "null" decodes to a manifest without items, so it gets the
  // refusal and not the invalid answer. "library/.." resolves to the kit root. The last body is
  // valid JSON, but its 9 << 20 = 9437184 spaces exceed the 8388608 byte limit, and that is
  // reported ahead of the empty list.
  const Case cases[] = {
      {404, "  no such kit \n", "hub: 404 Not Found no such kit"},
      {500, "", "hub: 500 Internal Server Error "},
      {200, "<html>maintenance</html>", "hub returned an invalid kit.json: "},
      {200, R"([{"id": "a"}])", "hub returned an invalid kit.json: "},
      {200, R"({"items": "a"})", "hub returned an invalid kit.json: "},
      {200, R"({"items": [{"id": "a", "size_mb": "big"}]})", "hub returned an invalid kit.json: "},
      {200, R"({"name": "x", "items": [{"id": "a")", "hub returned an invalid kit.json: "},
      {200, R"({"name": "x", "items": []})",
       "hub returned a kit with no items; refusing to empty this kit"},
      {200, "null", "hub returned a kit with no items; refusing to empty this kit"},
      {200, kitJSON(hub, item("a", "u", "../outside.zim")),
       R"(hub kit has unsafe dest "../outside.zim")"},
      {200, kitJSON(hub, item("a", "u", "/etc/cron.d/x")),
       R"(hub kit has unsafe dest "/etc/cron.d/x")"},
      {200, kitJSON(hub, item("a", "u", "library/..")), R"(hub kit has unsafe dest "library/..")"},
      {200,
       kitJSON(hub, R"({"id": "m", "kind": "pmtiles", "files": [{"url": "u", "dest": "maps/ok"},
                           {"url": "u", "dest": "maps/../../up"}]})"),
       R"(hub kit has unsafe dest "maps/../../up")"},
      {200, kitJSON(hub, one + "," + item("a", "v", "library/a2.zim")),
       R"(hub kit has duplicate id "a")"},
      {200, "{\"items\": [" + std::string(9 << 20, ' ') + "]}",
       "hub returned an invalid kit.json: more than 8388608 bytes"},
  };
  const std::string localText = kitJSON(hub, one);
  for (const auto& c : cases) {
    // Manifest and file are written afresh for every row, so damage done by one bad answer cannot
    // carry over into the next.
    writeKit(localText);
    testkit::writeFile(tmp / "library/a.zim", "a");
    hub.setKit("team%2Fkit", c.body, c.status);
    auto got = syncNow(*kit, {}, true);
    ASSERT_FALSE(got.status) << c.wantPrefix;
    EXPECT_EQ(got.status.error().message.substr(0, c.wantPrefix.size()), c.wantPrefix)
        << got.status.error().message;
    EXPECT_FALSE(got.report.pulled);
    // Unlike the offline case, the id is in the report even though the pull failed, so the caller
    // can tell which kit was asked for.
    EXPECT_EQ(got.report.kitId, "team/kit");
    EXPECT_EQ(read("kit.json"), localText);
    EXPECT_EQ(read("library/a.zim"), "a");
    // Neither the backup nor the trash may exist: every check on the hub's answer has to pass
    // before the first change on disk. Nothing is cleaned between rows, so a leftover from an
    // earlier one would show up too.
    EXPECT_FALSE(has("state/kit.json.prev"));
    EXPECT_FALSE(has("state/trash"));
  }
  // Asked once after the loop, as the same kit and fetcher served all the rows.
  EXPECT_FALSE(kit->fetcher->snapshot().hasStarted());
}

TEST_F(HubSyncTest, AHubThatCannotBeReachedIsAnError) {
  // A port with no listener makes the connection itself fail, in contrast to the error statuses
  // above.
  const int closed = testkit::freePort();
  writeKit(strf(R"({"name": "t", "sync": {"hub": "http://127.0.0.1:%d/api", "kit_id": "k"},
    "items": []})",
                closed));
  auto got = syncNow(*kit, {}, true);
  ASSERT_FALSE(got.status);
  // The message must contain the full request address, so that an owner can see which hub and kit
  // failed.
  EXPECT_NE(got.status.error().message.find(strf("127.0.0.1:%d/api/kits/k", closed)),
            std::string::npos)
      << got.status.error().message;
  EXPECT_FALSE(got.report.pulled);
}

TEST_F(HubSyncTest, OtherPlatformsItemsAreKeptButNotFetched) {
  writeKit(kitJSON(hub, item("a", "u", "library/a.zim")));
  testkit::writeFile(tmp / "library/a.zim", "a");
  const std::string hubText =
      kitJSON(hub, item("a", "u", "library/a.zim") + "," +
                       R"({"id": "rt", "kind": "runtime", "platform": "plan9-mips", "url": ")" +
                       hub.fileURL("rt") + R"(", "dest": "runtime/plan9-mips/tool"})");
  // The file is really on offer, so if the platform were ignored the fetch would succeed and the
  // checks below would catch it.
  hub.putFile("rt", "binary");
  hub.setKit("team%2Fkit", hubText);
  auto got = syncNow(*kit, {}, true);
  ASSERT_TRUE(got.status) << got.status.error().message;
  // The report compares manifests, not platforms, so the item counts as added even though this
  // computer never downloads it.
  EXPECT_EQ(got.report.added, std::vector<std::string>{"rt"});
  EXPECT_EQ(read("kit.json"), hubText);
  EXPECT_FALSE(has("runtime/plan9-mips/tool"));
  EXPECT_EQ(hub.fileRequests(), 0);
  // The fetcher goes through the whole new manifest in order: row 0 is "a" and row 1 is the
  // foreign runtime.
  auto rows = kit->fetcher->snapshot().items;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].status, "skipped");
}

TEST_F(HubSyncTest, AHandEditedKitIsComparedAsItStands) {
  const std::string hubText = kitJSON(hub, item("a", "u", "library/a.zim"));
  hub.setKit("team%2Fkit", hubText);
  writeKit(hubText);
  testkit::writeFile(tmp / "library/a.zim", "a");
  // A first sync against an identical manifest. It must leave no trash folder, or trashDir would
  // later find two and return "".
  ASSERT_TRUE(syncNow(*kit, {}, true).status);

  // The owner adds an item by hand: the hub does not list it, so its file
  // goes to the trash, and the edited manifest is the one kept.
  const std::string edited =
      kitJSON(hub, item("a", "u", "library/a.zim") + "," + item("mine", "u", "local/mine.pdf"));
  writeKit(edited);
  testkit::writeFile(tmp / "local/mine.pdf", "mine");
  auto got = syncNow(*kit, {}, true);
  ASSERT_TRUE(got.status) << got.status.error().message;
  EXPECT_EQ(got.report.removed, std::vector<std::string>{"mine"});
  EXPECT_EQ(read(trashDir() + "/local/mine.pdf"), "mine");
  EXPECT_EQ(read("state/kit.json.prev"), edited);
  EXPECT_EQ(read("kit.json"), hubText);

  // A manifest broken by hand counts as empty, so it names no hub or kit:
  // nothing is pulled, and the broken text and the files stay as they are.
  writeKit("{\"items\": [ oops");
  got = syncNow(*kit, {}, true);
  ASSERT_TRUE(got.status) << got.status.error().message;
  EXPECT_EQ(got.report.skipped, "kit has no kit_id; nothing to pull");
  EXPECT_EQ(read("kit.json"), "{\"items\": [ oops");
  EXPECT_EQ(read("library/a.zim"), "a");
  // Two requests for three syncs: the last one stopped before asking the hub.
  EXPECT_EQ(hub.kitRequests().size(), 2u);
}

TEST_F(HubSyncTest, TheHomeForecastIsRefreshedThroughTheSeam) {
  std::vector<std::pair<double, double>> asked;
  int answer = 200;
  // Replaces the real forecast call. Captures are by reference, so changing answer later changes
  // what the next sync receives.
  syncStateOf(*kit).forecast = [&](std::stop_token, double lat, double lon) {
    asked.emplace_back(lat, lon);
    return answer;
  };
  writeKit(R"({"name": "t", "items": []})");
  // No home place: no call.
  EXPECT_TRUE(syncNow(*kit, {}, true).report.weather.empty());
  EXPECT_TRUE(asked.empty());

  testkit::writeFile(tmp / "state/config.json", R"({"home": {"lat": 52.37, "lon": 4.9}})");
  auto got = syncNow(*kit, {}, true);
  EXPECT_EQ(got.report.weather, "refreshed");
  ASSERT_EQ(asked.size(), 1u);
  // Latitude comes first, as in the config; swapped arguments would fail here.
  EXPECT_EQ(asked[0], std::make_pair(52.37, 4.9));

  answer = 503;  // offline and nothing saved
  // The call was made, as the count shows, but only a 200 earns "refreshed". Any other answer
  // leaves weather empty without failing the sync.
  EXPECT_TRUE(syncNow(*kit, {}, true).report.weather.empty());
  EXPECT_EQ(asked.size(), 2u);

  kit->forceOffline = true;
  EXPECT_TRUE(syncNow(*kit, {}, true).report.weather.empty());
  // Still two: going offline prevents the call itself and doesn't just drop its result.
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(HubSyncTest, TwoSyncsAtOnceRunOneAfterTheOther) {
  const std::string hubText = kitJSON(hub, item("a", "u", "library/a.zim"));
  writeKit(kitJSON(hub, item("a", "u", "library/a.zim") + "," + item("b", "u", "library/b.zim")));
  testkit::writeFile(tmp / "library/b.zim", "b");
  hub.setKit("team%2Fkit", hubText);
  // With the answer held back, the first sync stays inside its turn for as long as the test needs.
  hub.holdKits();
  syncOutcome first, second;
  std::thread t1([&] { first = syncNow(*kit, {}, true); });
  // The second thread may start only after the hub has the first request. Otherwise either one
  // could win the turn and the expectations on first and second could swap.
  ASSERT_TRUE(hub.waitKitRequests(1));
  std::thread t2([&] { second = syncNow(*kit, {}, true); });
  // The second waits for the first's turn: the hub hears nothing from it.
  EXPECT_FALSE(hub.waitKitRequests(2, 300ms));
  hub.release();
  t1.join();
  t2.join();
  EXPECT_EQ(hub.kitRequests().size(), 2u);
  ASSERT_TRUE(first.status);
  ASSERT_TRUE(second.status);
  EXPECT_EQ(first.report.removed, std::vector<std::string>{"b"});
  // The second compared against what the first wrote.
  EXPECT_TRUE(second.report.removed.empty());
  EXPECT_TRUE(second.report.trashed.empty());
  // The second pull changed no item but still saved the previous manifest, so the backup now
  // equals the hub's text and the original local one is gone from it.
  EXPECT_EQ(read("state/kit.json.prev"), hubText);
}

TEST_F(HubSyncTest, WaitingForTheTurnEndsWithTheCaller) {
  writeKit(kitJSON(hub, ""));
  // The test itself holds the turn until it ends, so syncNow can finish only through the stop
  // request.
  auto held = takeSyncTurn(*kit, {});
  ASSERT_TRUE(held);
  std::stop_source stop;
  syncOutcome got;
  std::thread t([&] { got = syncNow(*kit, stop.get_token(), true); });
  // Gives the thread time to reach its wait, so that the stop interrupts it there.
  std::this_thread::sleep_for(100ms);
  stop.request_stop();
  t.join();
  ASSERT_FALSE(got.status);
  EXPECT_TRUE(isCanceled(got.status.error()));
  // The hub is already filled in, since it is read before the wait for the turn.
  EXPECT_EQ(got.report.hub, hub.base());
  EXPECT_TRUE(hub.kitRequests().empty());
}

TEST_F(HubSyncTest, WithoutWaitTheFetchRunsOnAfterTheReport) {
  writeKit(kitJSON(hub, ""));
  hub.putFile("slow.zim", "slow");
  hub.setKit("team%2Fkit", kitJSON(hub, item("slow", hub.fileURL("slow.zim"), "library/slow.zim")));
  // The download cannot finish until release, so the two checks after syncNow don't race with it.
  hub.holdFiles();
  auto got = syncNow(*kit, {}, false);
  ASSERT_TRUE(got.status) << got.status.error().message;
  EXPECT_EQ(got.report.added, std::vector<std::string>{"slow"});
  EXPECT_TRUE(kit->fetcher->snapshot().running);  // claimed before the answer
  EXPECT_FALSE(has("library/slow.zim"));
  hub.release();
  waitFetchIdle();
  EXPECT_EQ(read("library/slow.zim"), "slow");
  // The hooks can come slightly after the fetcher stops running, so the last one is awaited for up
  // to 100 rounds of 10 ms, one second, before both counts are read.
  for (int i = 0; i < 100 && ensures.load() == 0; i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_EQ(ensures.load(), 1);
}

TEST(SyncConf, HubAndKitId) {
  struct Case {
    const char* sync;  // the manifest's sync member, nullptr for none
    const char* hub;
    const char* kitId;  // nullptr: absent
  };
  // Keys match in any case ("HUB", "Kit_ID"), and the retired address is recognized inside a
  // longer one. A hub of the wrong type discards the whole member, so "k3" is lost along with it.
  const Case cases[] = {
      {nullptr, kDefaultHub, nullptr},
      {R"({"hub": "", "kit_id": "k1"})", kDefaultHub, "k1"},
      {R"({"hub": "https://hub.example/api//", "kit_id": null})", "https://hub.example/api",
       nullptr},
      {R"({"HUB": "https://fern-kit.org/kit/api/", "Kit_ID": "k2"})", kDefaultHub, "k2"},
      {R"({"hub": 7, "kit_id": "k3"})", kDefaultHub, nullptr},  // does not decode
      {R"("just text")", kDefaultHub, nullptr},
  };
  for (const auto& c : cases) {
    std::string text = R"({"name": "t", "items": [])";
    if (c.sync)
      text += std::string(R"(, "sync": )") + c.sync;
    text += "}";
    auto m = parseManifest(text);
    ASSERT_TRUE(m) << text;
    syncConf got = syncConfOf(*m);
    EXPECT_EQ(got.hub, c.hub) << text;
    if (c.kitId) {
      // value_or turns a missing id into a readable mismatch instead of an access to an empty
      // optional.
      EXPECT_EQ(got.kitId.value_or("(none)"), c.kitId) << text;
    } else {
      EXPECT_FALSE(got.kitId) << text;
    }
  }
}

// Checks which fields force a new fetch. The item's own sha256 doesn't count, but a file entry's
// does, because entries in files are compared with all their fields.
TEST(ItemChanged, FetchRelevantFieldsOnly) {
  Item base;
  base.id = "a";
  base.url = "u";
  base.dest = "library/a.zim";
  base.version = "1";
  base.include = {"*.bin"};
  // One entry has to exist, since two of the edits below write to files[0].
  base.files = {ItemFile{"fu", "fd", "", {}}};
  struct Case {
    const char* what;
    void (*edit)(Item&);
    bool changed;
  };
  const Case cases[] = {
      {"same", [](Item&) {}, false},
      {"sha256", [](Item& i) { i.sha256 = "ff"; }, false},
      {"size and title", [](Item& i) { i.sizeMb = 9, i.title = "T"; }, false},
      {"url", [](Item& i) { i.url = "v"; }, true},
      {"dest", [](Item& i) { i.dest = "library/b.zim"; }, true},
      {"version", [](Item& i) { i.version = "2"; }, true},
      {"archive", [](Item& i) { i.archive = "zip"; }, true},
      {"include", [](Item& i) { i.include.push_back("*.txt"); }, true},
      {"files", [](Item& i) { i.files[0].dest = "other"; }, true},
      {"file checksum", [](Item& i) { i.files[0].sha256 = "ff"; }, true},
  };
  for (const auto& c : cases) {
    // Each edit gets a fresh copy, so a difference can come only from the field that row names.
    Item neu = base;
    c.edit(neu);
    EXPECT_EQ(itemChanged(base, neu), c.changed) << c.what;
  }
  // An absent list and an empty one differ.
  Item bare;
  // The two items are the same object, so only the flags can make a difference: absent against
  // empty counts as changed, empty against empty does not.
  EXPECT_TRUE(itemChanged(bare, bare, {}, listsGiven{true, false}));
  EXPECT_TRUE(itemChanged(bare, bare, listsGiven{false, true}, {}));
  EXPECT_FALSE(itemChanged(bare, bare, listsGiven{true, true}, listsGiven{true, true}));
}

TEST_F(HubSyncTest, AnEmptyListWhereNoneWasIsAChange) {
  writeKit(kitJSON(hub, item("a", "u", "library/a.zim")));
  testkit::writeFile(tmp / "library/a.zim", "a");
  // The same rule through a whole sync: both manifests decode to an empty include list, so the
  // difference has to be picked up from whether the JSON wrote the member.
  hub.setKit("team%2Fkit", kitJSON(hub, item("a", "u", "library/a.zim", R"(, "include": [])")));
  auto got = syncNow(*kit, {}, true);
  ASSERT_TRUE(got.status);
  EXPECT_EQ(got.report.changed, std::vector<std::string>{"a"});
}

TEST_F(HubSyncTest, MoveToTrashKeepsRelativePaths) {
  testkit::writeFile(tmp / "library/a.zim", "first");
  testkit::writeFile(tmp / "local/book/index.html", "book");
  auto moved = moveToTrash(*kit, "library/a.zim", "20240102-030405");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, "state/trash/20240102-030405/library/a.zim");
  EXPECT_EQ(read(*moved), "first");

  // Same name again within the same second: the first copy stays.
  testkit::writeFile(tmp / "library/a.zim", "second");
  // The "." segment is resolved before the name is looked up, so this is the same place as before
  // and gets ".1". Passing the stamp in lets the test force the collision.
  moved = moveToTrash(*kit, "library/./a.zim", "20240102-030405");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, "state/trash/20240102-030405/library/a.zim.1");
  EXPECT_EQ(read("state/trash/20240102-030405/library/a.zim"), "first");
  EXPECT_EQ(read(*moved), "second");

  moved = moveToTrash(*kit, "local/book/", "20240102-030405");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, "state/trash/20240102-030405/local/book");
  EXPECT_EQ(read(*moved + "/index.html"), "book");

  moved = moveToTrash(*kit, "library/missing.zim", "20240102-030405");
  ASSERT_TRUE(moved);
  // Nothing to move is a success with an empty path, which callers must tell apart from an error.
  EXPECT_EQ(*moved, "");

  // The first two lead outside the kit; "" and "." name its root, which would move the whole kit
  // into its own trash.
  for (const char* bad : {"../x", "/etc/passwd", "", "."}) {
    moved = moveToTrash(*kit, bad, "20240102-030405");
    EXPECT_FALSE(moved) << bad;
  }
}

}  // namespace
}  // namespace stash
