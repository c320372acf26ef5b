/*
 * Checks smart sync from its single steps up to the HTTP handler. The tests of the decision, the
 * limits, kit.json and the log work on plain values or a temporary folder. The fixture tests run
 * whole cycles against a test hub that gives prepared answers, records requests and can hold its
 * answers back, which makes overlaps visible. They then compare the result object, the log,
 * kit.json and the files on the drive. Additions are fetched on a detached task after the cycle
 * has returned, so a test that reads a downloaded file waits for it first.
 */
#include "sync/smart_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/base/fs.h"
#include "core/base/http_testing.h"
#include "core/base/httpc.h"
#include "fetch/fetcher.h"
#include "sync/hub_sync.h"
#include "sync/smart_testing.h"
#include "sync/sync_state.h"

namespace stash {
namespace {

using namespace std::chrono_literals;
using synctest::SmartKit;

// An empty dest stands for the usual library path, so a suggestion that really has none needs its
// dest cleared afterwards, as the "parts" case does.
suggestion offer(const std::string& id, double size, const std::string& dest = "",
                 const std::string& reason = "because") {
  suggestion s;
  s.item.id = id;
  s.item.kind = "zim";
  s.item.title = "Title " + id;
  s.item.sizeMb = size;
  s.item.dest = dest.empty() ? "library/" + id + ".zim" : dest;
  s.reason = reason;
  return s;
}

// "action id reason" of every row.
std::vector<std::string> summary(const std::vector<syncDecision>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    out.push_back(r.action + " " + r.itemId + " " + r.reason);
  return out;
}

TEST(Decide, TheBudgetAndTheFreeSpaceReserve) {
  syncContext ctx;
  ctx.freeMb = 2400;
  smartLimits limits;  // 500 MB per sync, 2 GB kept free: 400 MB this time
  // 2400 MB less the reserve of 2 × 1000 leaves 400, which is below the budget of 500. a takes
  // 300, b would bring the total to 500 and is skipped, and c brings it to 390.
  auto d = decide("/k", {offer("a", 300), offer("b", 200), offer("c", 90)}, "hub", ctx, limits);
  EXPECT_EQ(summary(d.rows),
            (std::vector<std::string>{
                "fetch a because",
                "skip b because (skipped: 200 MB would exceed this sync's limit of 400 MB)",
                "fetch c because"}));
  ASSERT_EQ(d.add.size(), 2u);
  EXPECT_EQ(d.add[1].id, "c");
  EXPECT_EQ(d.rows[0].title, "Title a");
  EXPECT_EQ(d.rows[0].sizeMb, 300);
  EXPECT_EQ(d.rows[0].source, "hub");

  // Without a free-space figure only the budget counts.
  ctx.freeMb = 0;
  // a and b together come to exactly 500, which is not over the limit, so both are taken. c would
  // make it 590.
  d = decide("/k", {offer("a", 300), offer("b", 200), offer("c", 90)}, "rules", ctx, limits);
  EXPECT_EQ(d.add.size(), 2u);
  EXPECT_EQ(d.rows[2].reason, "because (skipped: 90 MB would exceed this sync's limit of 500 MB)");

  // Below the reserve everything is skipped, a sizeless item too, and the
  // limit shows as 0.
  ctx.freeMb = 1500;
  // 1500 less 2000 gives a limit of -500, and even a total of 0 is greater than that. The reason
  // shows the limit raised to 0 and the 12.4 MB rounded to 12.
  d = decide("/k", {offer("a", 0), offer("b", 12.4)}, "hub", ctx, limits);
  EXPECT_EQ(summary(d.rows),
            (std::vector<std::string>{
                "skip a because (skipped: 0 MB would exceed this sync's limit of 0 MB)",
                "skip b because (skipped: 12 MB would exceed this sync's limit of 0 MB)"}));
  EXPECT_TRUE(d.add.empty());
}

TEST(Decide, WhatIsPassedOverAndWhatIsRefused) {
  syncContext ctx;
  ctx.haveItems = {"held"};
  suggestion runtime = offer("other-runtime", 1);
  runtime.item.kind = "runtime";
  // An item for another platform is passed over without a row, while the one naming kPlatform is
  // considered like the rest.
  runtime.item.platform = "plan9-mips";
  suggestion ours = offer("our-runtime", 1);
  ours.item.kind = "runtime";
  ours.item.platform = kPlatform;
  suggestion files = offer("parts", 1);
  files.item.dest.clear();
  // The first path is fine and the second climbs one folder above the kit, so the item must be
  // refused because of a later entry in its file list.
  files.item.files = {{"u", "maps/ok.pmtiles", "", {}}, {"u", "maps/../../x", "", {}}};
  // Of the eleven suggestions four leave no row: the one without an id, the held one, the foreign
  // runtime and the second "dup". The last five are refused for where they would write: outside
  // the kit, on the kit's root itself, or over its own files. On a drive that ignores letter case
  // State and state are the same folder, so the capital must not let the last one through.
  const std::vector<suggestion> list{offer("", 1),
                                     offer("held", 1),
                                     runtime,
                                     ours,
                                     offer("dup", 1),
                                     offer("dup", 1),
                                     offer("out", 1, "../x"),
                                     offer("root", 1, "."),
                                     files,
                                     offer("manifest", 1, "kit.json"),
                                     offer("settings", 1, "State/config.json")};
  auto d = decide("/k", list, "hub", ctx, smartLimits{});
  EXPECT_EQ(summary(d.rows),
            (std::vector<std::string>{
                "fetch our-runtime because", "fetch dup because", "skip out unsafe destination",
                "skip root unsafe destination", "skip parts unsafe destination",
                "skip manifest unsafe destination", "skip settings unsafe destination"}));

  // Nothing left to consider: one note, with the source.
  d = decide("/k", {offer("held", 1)}, "rules", ctx, smartLimits{});
  ASSERT_EQ(d.rows.size(), 1u);
  // The members keep the order of syncDecision::members, so "at" leads. The empty id of a note is
  // left out of the JSON, not written as an empty string.
  EXPECT_EQ(json::dumpCompact(json::encode(d.rows[0])).substr(0, 6), R"({"at":)");
  EXPECT_EQ(d.rows[0].action, "note");
  EXPECT_EQ(d.rows[0].reason, "nothing new to fetch");
  EXPECT_EQ(d.rows[0].source, "rules");
  EXPECT_FALSE(json::encode(d.rows[0]).contains("item_id"));
}

TEST(LimitsOf, DefaultsAndValuesKept) {
  SmartSyncConfig s;
  auto l = limitsOf(s);
  EXPECT_EQ(l.maxMbPerSync, 500);
  EXPECT_EQ(l.keepFreeGb, 2);
  EXPECT_FALSE(l.metered);
  // Just 0 is replaced by a default. A negative budget is kept, and with it decide skips items of
  // size 0 and up, since their total is always greater than -5.
  s.maxMbPerSync = -5;
  s.keepFreeGb = 0.5;
  s.metered = true;
  l = limitsOf(s);
  EXPECT_EQ(l.maxMbPerSync, -5);
  EXPECT_EQ(l.keepFreeGb, 0.5);
  EXPECT_TRUE(l.metered);
}

class SmartSyncTest : public ::testing::Test, public SmartKit {
 protected:
  // The empty stop token can never fire, so a cycle started here runs to its own end.
  smartOutcome cycle(bool dry = false) { return smartSync(*kit, {}, dry); }
  std::string suggestBody(const std::vector<std::string>& items) {
    std::string list;
    for (const auto& i : items)
      list += (list.empty() ? "" : ",") + i;
    return R"({"items": [)" + list + "]}";
  }
  // Besides building the JSON this puts a file of the stated size on the hub, so the download
  // matches size_mb: 0.3 gives 300,000 bytes. Sizes are fractions of a megabyte to keep the tests
  // quick, and the budgets are set to suit.
  std::string hubItem(const std::string& id, double size, const std::string& file) {
    hub.putFile(file, std::string(static_cast<size_t>(size * 1e6), 'x'));
    return strf(R"({"item": {"id": "%s", "kind": "zim", "title": "T %s", "size_mb": %g,
                   "url": "%s", "dest": "library/%s"}, "reason": "useful", "score": 0.5})",
                id.c_str(), id.c_str(), size, hub.fileURL(file).c_str(), file.c_str());
  }
};

TEST(AddItems, KeepsWhatTheManifestRecordDoesNotKnow) {
  testkit::TempDir tmp;
  auto kit = newKit(tmp.path());
  const std::string before = R"({"name": "t", "zz_custom": {"a": [1, 2.5, "<x>"]},
    "items": [{"id": "old", "kind": "zim", "extra": true}], "Profile": "p", "items_note": 1})";
  testkit::writeFile(tmp / "kit.json", before);
  Item a;
  a.id = "new";
  a.kind = "extract";
  a.bbox = {1, 2, 3, 4};
  // A zoom of 0 is a real value and must be written, while the unset maxzoom must stay out of the
  // file.
  a.minzoom = 0;
  ASSERT_TRUE(addItems(*kit, {a}));
  // The copy holds the earlier text byte for byte, with its own spacing and member order, not a
  // rewritten form of it.
  EXPECT_EQ(testkit::readFile(tmp / "state/kit.json.prev"), before);
  auto doc = json::parse(testkit::readFile(tmp / "kit.json"));
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->members)
    keys.push_back(k);
  // The members come out sorted by byte value, so the capital P precedes the small letters.
  // "items_note" has to survive as a member of its own beside "items".
  EXPECT_EQ(keys,
            (std::vector<std::string>{"Profile", "items", "items_note", "name", "zz_custom"}));
  EXPECT_EQ(doc->get("zz_custom")->toJson().dump(), R"({"a":[1,2.5,"<x>"]})");
  // The old item keeps "extra", a member added by hand, so existing entries are carried over as
  // they stand and the new one goes to the end.
  EXPECT_EQ(doc->get("items")->toJson().dump(),
            R"([{"id":"old","kind":"zim","extra":true},)"
            R"({"id":"new","kind":"extract","bbox":[1,2,3,4],"minzoom":0}])");
  EXPECT_EQ(loadManifest(tmp.path())->items.size(), 2u);
  // Written as a file: two-space indent, HTML characters escaped.
  EXPECT_NE(testkit::readFile(tmp / "kit.json").find("\n  \"items\": [\n"), std::string::npos);
  EXPECT_NE(testkit::readFile(tmp / "kit.json").find("\\u003cx\\u003e"), std::string::npos);
}

TEST(AddItems, ItemsUnderAnotherLetterCaseGrow) {
  testkit::TempDir tmp;
  auto kit = newKit(tmp.path());
  // The list stands under "Items". Reading back two items, the old one first, shows that it was
  // extended and not replaced by a list holding the new item alone.
  testkit::writeFile(tmp / "kit.json", R"({"name": "t", "Items": [{"id": "old", "kind": "zim"}]})");
  Item a;
  a.id = "new";
  a.kind = "zim";
  ASSERT_TRUE(addItems(*kit, {a}));
  auto m = loadManifest(tmp.path());
  ASSERT_TRUE(m);
  ASSERT_EQ(m->items.size(), 2u);
  EXPECT_EQ(m->items[1].id, "new");
}

TEST(AddItems, AManifestItCannotReadIsLeftAlone) {
  testkit::TempDir tmp;
  auto kit = newKit(tmp.path());
  EXPECT_FALSE(addItems(*kit, {Item{}}));  // no kit.json
  // A list in place of an object, a text that breaks off, and an empty file. In these cases the
  // error names kit.json and the file keeps its bytes, so a damaged manifest is never overwritten
  // with a fresh one.
  for (const char* text : {"[1, 2]", "{\"items\": [", ""}) {
    testkit::writeFile(tmp / "kit.json", text);
    auto st = addItems(*kit, {Item{}});
    ASSERT_FALSE(st) << text;
    EXPECT_TRUE(st.error().message.starts_with("kit.json: ")) << st.error().message;
    EXPECT_EQ(testkit::readFile(tmp / "kit.json"), text);
  }
}

TEST(SyncLog, KeepsTheLast500RowsWithOneSpaceIndent) {
  testkit::TempDir tmp;
  auto kit = newKit(tmp.path());
  // A log that cannot be read counts as empty, so the next append replaces it instead of failing.
  testkit::writeFile(tmp / "state/sync-log.json", "garbage");  // starts over
  std::vector<syncDecision> rows;
  for (int i = 0; i < 300; i++)
    rows.push_back({"2025-01-01T00:00:00Z", strf("i%d", i), "", "fetch", "r", 1, "hub"});
  appendSyncLog(*kit, rows);
  appendSyncLog(*kit, rows);
  auto log = readSyncLog(*kit);
  ASSERT_EQ(log.size(), kSyncLogRows);
  // Two batches of 300 make 600 rows, and the oldest 100 are dropped. What remains is i100 to i299
  // of the first batch and the whole second one.
  EXPECT_EQ(log.front().itemId, "i100");
  EXPECT_EQ(log.back().itemId, "i299");
  const std::string text = testkit::readFile(tmp / "state/sync-log.json");
  // The rows are indented by one space and their members by two, unlike kit.json with its
  // two-space steps.
  EXPECT_TRUE(text.starts_with("[\n {\n  \"at\": ")) << text.substr(0, 40);
  EXPECT_FALSE(testkit::exists(tmp / "state/sync-log.json.tmp"));
}

TEST_F(SmartSyncTest, HubSuggestSendsTheContext) {
  hub.setSuggest(suggestBody({hubItem("a", 0.001, "a.zim")}));
  syncContext ctx;
  ctx.platform = kPlatform;
  ctx.haveItems = {"x"};
  auto got = hubSuggest(*kit, {}, ctx);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].item.id, "a");
  EXPECT_EQ((*got)[0].score, 0.5);
  auto asked = hub.suggestRequests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "POST");
  EXPECT_EQ(asked[0].contentType, "application/json");
  EXPECT_EQ(asked[0].userAgent, httpc::userAgent());
  // The context is the whole body, without a wrapper, in the same compact form that the log of
  // requests can be compared with directly.
  EXPECT_EQ(asked[0].body, json::toCompact(ctx));
}

TEST_F(SmartSyncTest, HubSuggestFailures) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // The first body is cut to 200 bytes and marked with dots; the empty one gets no dots, but the
  // space after the status line stays. The next two arrive with status 200 and fail in decoding,
  // where the wording after the prefix is the decoder's, so the test compares just the start. The
  // last has 5 MiB of blanks inside its list: reading stops at 4 MiB, the closing brackets are
  // never seen and decoding fails.
  const Case cases[] = {
      {503, std::string(300, 'e'),
       "hub suggest: 503 Service Unavailable " + std::string(200, 'e') + "..."},
      {404, "", "hub suggest: 404 Not Found "},
      {200, "<html>", "hub suggest: "},
      {200, R"({"items": [{"item": {"size_mb": "big"}}]})", "hub suggest: "},
      {200, R"({"items": [)" + std::string(5 << 20, ' ') + "]}", "hub suggest: "},
  };
  for (const auto& c : cases) {
    hub.setSuggest(c.body, c.status);
    auto got = hubSuggest(*kit, {}, syncContext{});
    ASSERT_FALSE(got) << c.status;
    EXPECT_TRUE(got.error().message.starts_with(c.want)) << got.error().message.substr(0, 300);
  }
  // A null list is a valid answer without suggestions. Were it an error, the cycle would turn to
  // the local rules instead.
  hub.setSuggest(R"({"items": null})");
  auto none = hubSuggest(*kit, {}, syncContext{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SmartSyncTest, OfflineSkipsEverything) {
  kit->forceOffline = true;
  auto got = cycle();
  ASSERT_TRUE(got.status);
  // The online check comes before the sync turn, the hub sync and the context, so the result has
  // none of their keys and the log gets no note.
  EXPECT_EQ(json::dumpCompact(got.result), R"({"dry_run":false,"skipped":"offline"})");
  EXPECT_TRUE(hub.kitRequests().empty());
  EXPECT_TRUE(hub.suggestRequests().empty());
  EXPECT_FALSE(has("state/sync-log.json"));
}

TEST_F(SmartSyncTest, ACycleAddsWhatFitsAndFetchesIt) {
  const std::string localText = kitText(
      R"({"id": "held", "kind": "zim", "url": "u", "dest": "library/held.zim"})", R"( "zz": 1,)");
  testkit::writeFile(tmp / "kit.json", localText);
  testkit::writeFile(tmp / "library/held.zim", "held");
  hubKeepsKit();
  settings(R"({"max_mb_per_sync": 0.5})");
  // The budget is 0.5 MB. held is in the kit and costs nothing, a brings the total to 0.3, b would
  // make it 0.6 and is skipped, and c makes it 0.45.
  hub.setSuggest(suggestBody({hubItem("held", 0.1, "held.zim"), hubItem("a", 0.3, "a.zim"),
                              hubItem("b", 0.3, "b.zim"), hubItem("c", 0.15, "c.zim")}));
  auto got = cycle();
  ASSERT_TRUE(got.status) << got.status.error().message;
  const json::Json& r = got.result;
  EXPECT_EQ(r["dry_run"], false);
  EXPECT_EQ(r["fetching"], 2);
  EXPECT_EQ(r["manifest"]["pulled"], true);
  EXPECT_EQ(r["context"]["have_items"], json::Json::array({"held"}));
  EXPECT_FALSE(r.contains("hub_error"));
  ASSERT_EQ(r["decisions"].size(), 3u);
  // The reason prints whole megabytes, so 0.3 and 0.5 both show as 0. The comparison itself uses
  // the exact values.
  EXPECT_EQ(r["decisions"][1]["reason"],
            "useful (skipped: 0 MB would exceed this sync's limit of 0 MB)");
  EXPECT_EQ(r["decisions"][2]["action"], "fetch");
  EXPECT_EQ(r["decisions"][2]["source"], "hub");

  // The decisions are logged, the items appended, the old manifest kept.
  auto log = readSyncLog(*kit);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].itemId, "a");
  // addItems saves kit.json as it finds it. That this equals the starting text shows that the hub
  // sync earlier in the cycle had left the content alone.
  EXPECT_EQ(read("state/kit.json.prev"), localText);
  auto m = loadManifest(tmp.path());
  ASSERT_TRUE(m);
  ASSERT_EQ(m->items.size(), 3u);
  EXPECT_EQ(m->items[1].id, "a");
  EXPECT_EQ(m->items[2].id, "c");
  EXPECT_NE(read("kit.json").find("\"zz\": 1"), std::string::npos);
  // The files arrive after the cycle has returned. A free fetcher is claimed before that return,
  // so this wait cannot end before the run has begun.
  waitFetchIdle();
  EXPECT_EQ(testkit::fileSize(tmp / "library/a.zim"), 300'000);
  EXPECT_EQ(testkit::fileSize(tmp / "library/c.zim"), 150'000);
  EXPECT_FALSE(has("library/b.zim"));

  // The next cycle has a budget of its own: b fits now; the rest is held.
  hubKeepsKit();
  got = cycle();
  ASSERT_TRUE(got.status);
  EXPECT_EQ(got.result["fetching"], 1);
  // held, a and c are in the kit by now and leave no row, so b is the single decision.
  ASSERT_EQ(got.result["decisions"].size(), 1u);
  EXPECT_EQ(got.result["decisions"][0]["item_id"], "b");
  EXPECT_EQ(got.result["decisions"][0]["reason"], "useful");
  waitFetchIdle();
  EXPECT_EQ(testkit::fileSize(tmp / "library/b.zim"), 300'000);

  // Then there is nothing new.
  hubKeepsKit();
  got = cycle();
  ASSERT_TRUE(got.status);
  EXPECT_FALSE(got.result.contains("fetching"));
  // The time is taken from the answer itself, since it differs from run to run. Comparing the
  // complete row shows that a note carries no item_id, title or size_mb.
  EXPECT_EQ(got.result["decisions"],
            json::Json::parse(
                R"([{"at": ")" + got.result["decisions"][0]["at"].get<std::string>() +
                R"(", "action": "note", "reason": "nothing new to fetch", "source": "hub"}])"));
  // Three rows from the first cycle, one for b and one note.
  EXPECT_EQ(readSyncLog(*kit).size(), 5u);
}

TEST_F(SmartSyncTest, ADryRunDecidesWithoutChangingTheKit) {
  hubKeepsKit();
  const std::string before = read("kit.json");
  hub.setSuggest(suggestBody({hubItem("a", 0.001, "a.zim")}));
  auto got = cycle(true);
  ASSERT_TRUE(got.status);
  EXPECT_EQ(got.result["dry_run"], true);
  // The action says what a real run would do; the cycle returns right after the decisions are in
  // the result, before the log, kit.json and the fetcher are touched.
  EXPECT_EQ(got.result["decisions"][0]["action"], "fetch");
  EXPECT_FALSE(got.result.contains("fetching"));
  EXPECT_EQ(hub.kitRequests().size(), 1u);  // the hub sync still runs
  EXPECT_EQ(read("kit.json"), before);
  EXPECT_FALSE(has("state/sync-log.json"));
  EXPECT_FALSE(kit->fetcher->snapshot().hasStarted());
}

TEST_F(SmartSyncTest, AMeteredConnectionOnlyChecksTheManifest) {
  hubKeepsKit();
  settings(R"({"metered": true})");
  hub.setSuggest(suggestBody({hubItem("a", 0.001, "a.zim")}));
  // The metered case returns before the dry flag is looked at, so both runs take the same path and
  // both write to the log.
  for (bool dry : {true, false}) {
    auto got = cycle(dry);
    ASSERT_TRUE(got.status);
    EXPECT_EQ(got.result["skipped"], "metered connection");
    EXPECT_TRUE(got.result.contains("manifest"));
    EXPECT_TRUE(got.result.contains("context"));
    EXPECT_FALSE(got.result.contains("decisions"));
  }
  // Neither the hub's suggestions nor the catalogue of the local rules is requested, so no
  // proposal is made from either source.
  EXPECT_TRUE(hub.suggestRequests().empty());
  EXPECT_EQ(hub.catalogRequests(), 0);
  auto log = readSyncLog(*kit);
  ASSERT_EQ(log.size(), 2u);  // the dry run's note too
  EXPECT_EQ(log[0].action, "note");
  EXPECT_EQ(log[0].reason, "metered connection: only the manifest was checked");
  // The source of this note is fixed, although no rule has run.
  EXPECT_EQ(log[0].source, "rules");
}

TEST_F(SmartSyncTest, WhenTheHubFailsTheLocalRulesTakeOver) {
  at(52.3702, 4.8952);
  place("NL", "Netherlands");
  // The item has no id of its own and is named by its key, which must reach the decision as
  // world-factbook.
  hub.setCatalog(R"({"items": {"world-factbook": {"kind": "zim", "title": "Factbook",
    "size_mb": 50, "url": "u", "dest": "library/factbook.zim"}}})");
  struct Case {
    int kitStatus;
    std::string kitBody;
    int suggestStatus;
    std::string suggestBody;
    std::string manifestError, hubError;
  };
  // In the first case the hub answers with an error status. In the second it answers 200 with
  // content that cannot be read, which has to lead to the same fallback. The expected texts are
  // prefixes, as a decoder's message may follow.
  const Case cases[] = {
      {500, "down", 500, "down", "hub: 500 Internal Server Error down",
       "hub suggest: 500 Internal Server Error down"},
      {200, "\x89PNG\r\n", 200, "{{{", "hub returned an invalid kit.json: ", "hub suggest: "},
  };
  for (const auto& c : cases) {
    writeKit("");
    std::filesystem::remove_all(tmp / "state/sync-log.json");
    hub.setKit("k", c.kitBody, c.kitStatus);
    hub.setSuggest(c.suggestBody, c.suggestStatus);
    auto got = cycle(true);
    // A failing hub is reported in manifest_error and hub_error and is not the cycle's own error.
    // The cycle still goes on to decide.
    ASSERT_TRUE(got.status) << got.status.error().message;
    const json::Json& r = got.result;
    EXPECT_FALSE(r.contains("manifest"));
    EXPECT_TRUE(r["manifest_error"].get<std::string>().starts_with(c.manifestError))
        << r["manifest_error"];
    EXPECT_TRUE(r["hub_error"].get<std::string>().starts_with(c.hubError)) << r["hub_error"];
    EXPECT_EQ(r["context"]["country"], "Netherlands");
    EXPECT_EQ(r["context"]["outside_maps"], true);
    // The extracts are listed at 60 and 80 MB and the Factbook at 50, together 190, so the three
    // fit into the default budget of 500.
    ASSERT_EQ(r["decisions"].size(), 3u);
    EXPECT_EQ(r["decisions"][0]["item_id"], "here-52.37_4.90-basemap");
    EXPECT_EQ(r["decisions"][1]["item_id"], "here-52.37_4.90-terrain");
    EXPECT_EQ(r["decisions"][2]["item_id"], "world-factbook");
    for (const auto& d : r["decisions"]) {
      EXPECT_EQ(d["source"], "rules");
      EXPECT_EQ(d["action"], "fetch");
    }
  }
}

TEST_F(SmartSyncTest, AnAddThatFailsIsTheCyclesError) {
  hubKeepsKit();
  const std::string before = read("kit.json");
  hub.setSuggest(suggestBody({hubItem("a", 0.001, "a.zim")}));
  // kit.json cannot be replaced: its tmp file's name is taken by a folder.
  testkit::writeFile(tmp / "kit.json.tmp/in-the-way", "x");
  auto got = cycle();
  ASSERT_FALSE(got.status);
  EXPECT_NE(got.status.error().message.find("kit.json.tmp"), std::string::npos)
      << got.status.error().message;
  EXPECT_TRUE(got.result.contains("manifest_error"));  // the hub sync could not write it either
  EXPECT_EQ(got.result["decisions"][0]["action"], "fetch");
  EXPECT_FALSE(got.result.contains("fetching"));
  EXPECT_EQ(read("kit.json"), before);
  // The log is written before the items are added, so it has a "fetch" row for an item that never
  // reached the kit. Since the kit does not hold it, a later cycle can decide on it anew.
  EXPECT_EQ(readSyncLog(*kit).size(), 1u);  // the decisions were logged first
}

TEST_F(SmartSyncTest, CyclesAndHubSyncsTakeTurns) {
  hubKeepsKit();
  hub.setSuggest(suggestBody({}));
  hub.holdKits();
  std::thread first([&] { (void)cycle(); });
  // Waiting for the cycle's request makes sure that it already has the turn when the second thread
  // starts; otherwise either could come first.
  ASSERT_TRUE(hub.waitKitRequests(1));
  std::atomic<bool> done{false};
  std::thread second([&] {
    (void)syncNow(*kit, {}, true);
    done = true;
  });
  // The cycle holds the turn while its hub sync waits for the hub.
  EXPECT_FALSE(hub.waitKitRequests(2, 300ms));
  hub.release();
  first.join();
  second.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(hub.kitRequests().size(), 2u);
  // The cycle asked for suggestions before the second sync pulled.
  EXPECT_EQ(hub.suggestRequests().size(), 1u);
}

TEST_F(SmartSyncTest, TheFetchOfAdditionsWaitsForARunUnderWay) {
  // The hub sync adds an item (its fetch starts first and is held), and the
  // hub suggests another: both end on the drive.
  hub.putFile("pulled.zim", "pulled");
  // The hub's manifest has one item more than the kit, so the hub sync inside the cycle starts a
  // fetch of its own, which holdFiles keeps from finishing.
  hub.setKit("k", kitText(strf(R"({"id": "pulled", "kind": "zim", "url": "%s",
                               "dest": "library/pulled.zim"})",
                               hub.fileURL("pulled.zim").c_str())));
  hub.setSuggest(suggestBody({hubItem("a", 0.001, "a.zim")}));
  hub.holdFiles();
  auto got = cycle();
  ASSERT_TRUE(got.status);
  // The number counts the items added, not files that have arrived. At this point the task of the
  // additions has yet to get the fetcher.
  EXPECT_EQ(got.result["fetching"], 1);
  EXPECT_EQ(got.result["manifest"]["added"], json::Json::array({"pulled"}));
  hub.release();
  // The waiting task asks again every 2 seconds, so the limit leaves room for several tries.
  // Waiting for an idle fetcher would not do, because it is also idle between the end of the first
  // run and the next try.
  EXPECT_TRUE(testkit::waitFor([&] { return has("library/a.zim"); }, 20s));
  EXPECT_EQ(read("library/pulled.zim"), "pulled");
}

TEST_F(SmartSyncTest, TheLoopRunsOnlyWhenEnabledOnlineAndIdle) {
  hubKeepsKit();
  hub.setSuggest(suggestBody({}));
  const smartSchedule fast{50ms, 200ms};
  // Runs the loop for a while and joins it, so no cycle is still going when the requests are
  // counted. 500 ms cover the first cycle at 50 ms and the ticks at 200 and 400.
  auto runLoop = [&](std::chrono::milliseconds length) {
    std::stop_source stop;
    std::thread loop([&] { smartSyncLoop(*kit, stop.get_token(), fast); });
    std::this_thread::sleep_for(length);
    stop.request_stop();
    loop.join();
  };

  runLoop(500ms);  // no smart_sync settings at all
  settings(R"({"enabled": false})");
  runLoop(500ms);
  EXPECT_TRUE(hub.suggestRequests().empty());

  // Enabled: the first cycle after 50 ms, the next not before the first tick.
  settings(R"({"enabled": true})");
  {
    const auto start = std::chrono::steady_clock::now();
    std::stop_source stop;
    std::thread loop([&] { smartSyncLoop(*kit, stop.get_token(), fast); });
    EXPECT_TRUE(testkit::waitFor([&] { return hub.suggestRequests().size() >= 1; }, 10s));
    const auto first = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(testkit::waitFor([&] { return hub.suggestRequests().size() >= 2; }, 10s));
    const auto second = std::chrono::steady_clock::now() - start;
    stop.request_stop();
    loop.join();
    EXPECT_GE(first, 50ms);
    // Ticks count from the loop's start, so the second cycle is due at 200 ms and not at 50 + 200.
    // Just lower bounds are tested, since a busy machine can delay a cycle but not bring it
    // forward.
    EXPECT_GE(second, 200ms);
  }
  const size_t ran = hub.suggestRequests().size();

  // Not while a fetch is under way.
  hub.putFile("slow.zim", "slow");
  Manifest m;
  Item slow;
  slow.id = "slow";
  slow.kind = "zim";
  slow.url = hub.fileURL("slow.zim");
  slow.dest = "library/slow.zim";
  m.items.push_back(slow);
  hub.holdFiles();
  // The claim is made here and not on the thread, so the fetcher is already taken when the loop
  // first looks. The held file then keeps the run going past the ticks at 50 and 200 ms.
  ASSERT_TRUE(kit->fetcher->claim(m));
  std::thread fetch([&] { (void)kit->fetcher->runClaimed({}, m); });
  runLoop(300ms);
  hub.release();
  fetch.join();
  EXPECT_EQ(hub.suggestRequests().size(), ran);

  // Stopping ends a wait of hours at once.
  auto start = std::chrono::steady_clock::now();
  std::stop_source stop;
  // On the default schedule the loop sleeps two minutes before its first cycle, so a join within 2
  // seconds shows that the stop request woke it.
  std::thread loop([&] { smartSyncLoop(*kit, stop.get_token()); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

class HandleSmartSyncTest : public SmartSyncTest {
 protected:
  std::optional<http::testing::Response> request(const std::string& method,
                                                 const std::string& target = "/api/smartsync") {
    // A small body goes out with whatever method is used. The reader is told about HEAD because
    // such an answer has no body, even if its headers give a length.
    http::testing::Client c(server.port());
    c.send(http::testing::get(target, "Content-Length: 2\r\n", method) + "{}");
    return c.readResponse(method == "HEAD", 20s);
  }
  // As a member of the derived fixture the server is built after the kit and destroyed before it,
  // so the handler does not outlive the kit it refers to.
  http::testing::TestServer server{
      [this](http::Request& r, http::ResponseWriter& w) { handleSmartSync(*kit, r, w); }};
};

TEST_F(HandleSmartSyncTest, GetAnswersTheLog) {
  auto r = request("GET");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // An empty log is a list without rows, not null, so a reader can loop over it without a special
  // case.
  EXPECT_EQ(r->body, "[]\n");
  appendSyncLog(*kit, {{"2025-01-01T00:00:00Z", "a", "A", "fetch", "r", 5, "hub"}});
  r = request("GET");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"([{"at":"2025-01-01T00:00:00Z","item_id":"a","title":"A","action":"fetch",)"
                     R"("reason":"r","size_mb":5,"source":"hub"}])"
                     "\n");
  // Neither HEAD nor OPTIONS starts a cycle.
  r = request("HEAD");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = request("OPTIONS");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  // An online cycle asks the hub for its manifest first, so the absence of such a request shows
  // that none was started.
  EXPECT_TRUE(hub.kitRequests().empty());
}

TEST_F(HandleSmartSyncTest, PostRunsACycle) {
  hubKeepsKit();
  hub.setSuggest(suggestBody({hubItem("a", 0.001, "a.zim")}));
  // The parameter is given twice and the first value decides, so this is a dry run.
  auto r = request("POST", "/api/smartsync?dry=1&dry=0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  auto body = json::parse(r->body);
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->get("dry_run")->boolean);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body->members)
    keys.push_back(k);
  // The key list is complete: no "fetching" as in a real run, and no "manifest_error" or
  // "hub_error", since the hub answered both times.
  EXPECT_EQ(keys, (std::vector<std::string>{"context", "decisions", "dry_run", "manifest"}));

  r = request("POST", "/api/smartsync?dry=true");  // only "1" means a dry run
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(R"("fetching":1)"), std::string::npos) << r->body;
  waitFetchIdle();
  EXPECT_TRUE(has("library/a.zim"));
}

TEST_F(HandleSmartSyncTest, AFailedCycleAnswers500WithTheResult) {
  hubKeepsKit();
  hub.setSuggest(suggestBody({hubItem("a", 0.001, "a.zim")}));
  testkit::writeFile(tmp / "kit.json.tmp/in-the-way", "x");
  auto r = request("POST");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500) << r->body;
  auto body = json::parse(r->body);
  ASSERT_TRUE(body);
  EXPECT_NE(body->getString("error").find("kit.json.tmp"), std::string::npos) << r->body;
  // The result travels with the error, so the caller still learns what was decided before the add
  // failed.
  const json::Node* result = body->get("result");
  ASSERT_TRUE(result && result->isObject());
  EXPECT_TRUE(result->get("decisions"));
}

TEST_F(HandleSmartSyncTest, PostFromAnotherMachineIsRefused) {
  http::Request req;
  req.method = "POST";
  // The handler is called directly with a made-up peer, because a connection to the test server
  // would come from this computer and pass the check. The refusal comes before the cycle, so no
  // hub needs to be prepared.
  req.peer = "10.0.0.7:40000";
  http::testing::RecordingWriter w;
  handleSmartSync(*kit, req, w);
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body, "{\"error\":\"sync can only be started from this computer\"}\n");
  // Reading the log is for anyone the guard lets in.
  req.method = "GET";
  http::testing::RecordingWriter w2;
  handleSmartSync(*kit, req, w2);
  EXPECT_EQ(w2.status(), 200);
}

}  // namespace
}  // namespace stash
