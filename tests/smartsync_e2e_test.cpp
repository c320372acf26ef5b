// Smart sync through the built daemon: POST /api/smartsync against a fake
// hub in this process (kits, suggestions, catalogue) and fake outside
// services, with the additions served by nginx. A cycle on a small drive (a
// tmpfs in a private mount namespace) keeps within its budget and the
// free-space reserve; a metered connection only checks the manifest; a hub
// that fails or answers garbage leaves the choice to the local rules, whose
// map extracts are cut from an archive on nginx; a daemon killed in the
// middle of a cycle leaves kit.json old or new, never mixed or empty.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <thread>

#include "core/base/http_testing.h"
#include "core/base/json.h"
#include "core/base/strf.h"
#include "core/manifest.h"
#include "core/testkit/testkit.h"
#include "field/field_testing.h"
#include "sync/fake_hub.h"
#include "tests/nginx_fixture.h"
#include "tests/small_drive.h"
#include "tests/sync_e2e.h"

namespace stash {
namespace {

using namespace std::chrono_literals;
using synctest::FakeHub;
using synctest::kitJSON;
using synctest::Served;
using testkit::kPrivateMounts;
using testkit::Nginx;
using testkit::SmallDrive;
using testkit::TempDir;
using testkit::waitFor;

std::string suggestion(const std::string& id, double sizeMb, const std::string& url,
                       const std::string& reason = "useful") {
  return strf(R"({"item": {"id": "%s", "kind": "zim", "title": "Book %s", "size_mb": %g,
    "url": "%s", "dest": "library/%s.zim"}, "reason": "%s"})",
              id.c_str(), id.c_str(), sizeMb, url.c_str(), id.c_str(), reason.c_str());
}

std::string suggestions(const std::vector<std::string>& items) {
  std::string list;
  for (const auto& s : items)
    list += (list.empty() ? "" : ",") + s;
  return R"({"items": [)" + list + "]}";
}

json::Json parsed(const std::optional<testkit::RawResponse>& r) {
  return r ? json::Json::parse(r->body, nullptr, false) : json::Json();
}

std::vector<std::string> decisionSummary(const json::Json& result) {
  std::vector<std::string> out;
  for (const auto& d : result["decisions"])
    out.push_back(d.value("action", "") + " " + d.value("item_id", "") + " " +
                  d.value("reason", ""));
  return out;
}

TEST(SmartSyncE2E, ACycleOnASmallDriveKeepsTheBudgetAndTheReserve) {
  if (!kPrivateMounts)
    GTEST_SKIP() << "needs a private mount namespace (run the tests as root)";
  FakeHub hub;
  field::testing::FakeServices services;  // no location: nothing asks outside
  Nginx nginx;
  ASSERT_TRUE(hub.ok());
  ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
  TempDir top;
  const std::string root = top / "kit";
  // 340 MB with 300 MB kept free: this sync may add about 40 MB, less than
  // its budget of 500.
  SmallDrive drive(root, 340'000'000);
  ASSERT_TRUE(drive.ok()) << "mount tmpfs: " << std::strerror(errno);
  const std::string localText = kitJSON(hub, "k", "");
  testkit::writeFile(root + "/kit.json", localText);
  testkit::writeFile(root + "/state/config.json",
                     R"({"smart_sync": {"enabled": false, "keep_free_gb": 0.3}})");
  hub.setKit("k", localText);
  const std::string atlas(30'000'000, 'a'), guide(20'000'000, 'g'), notes(5'000'000, 'n');
  hub.setSuggest(suggestions({suggestion("atlas", 30, nginx.put("/atlas.zim", atlas)),
                              suggestion("guide", 20, nginx.put("/guide.zim", guide)),
                              suggestion("notes", 5, nginx.put("/notes.zim", notes))}));

  Served s(root, hub);
  ASSERT_TRUE(s.daemon.waitReady(s.port)) << s.daemon.log();
  auto r = s.post("/api/smartsync");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const json::Json result = parsed(r);
  const double free = result["context"]["free_mb"].get<double>();
  EXPECT_GE(free, 338);
  EXPECT_LE(free, 340);
  EXPECT_EQ(decisionSummary(result),
            (std::vector<std::string>{
                "fetch atlas useful",
                strf("skip guide useful (skipped: 20 MB would exceed this sync's limit of %.0f MB)",
                     free - 300),
                "fetch notes useful"}));
  EXPECT_EQ(result["fetching"], 2);
  EXPECT_EQ(result["dry_run"], false);
  EXPECT_EQ(result["manifest"]["pulled"], true);

  ASSERT_TRUE(s.fetchIdle()) << s.daemon.log();
  EXPECT_EQ(testkit::fileSize(root + "/library/atlas.zim"), 30'000'000);
  EXPECT_EQ(testkit::fileSize(root + "/library/notes.zim"), 5'000'000);
  EXPECT_FALSE(testkit::exists(root + "/library/guide.zim"));
  EXPECT_EQ(nginx.accessLog().find("GET /guide.zim"), std::string::npos);
  auto m = loadManifest(root);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->items.size(), 2u);
  EXPECT_EQ(m->items[0].id, "atlas");
  EXPECT_EQ(m->items[1].id, "notes");
  EXPECT_EQ(testkit::readFile(root + "/state/kit.json.prev"), localText);

  // The browser's decisions table reads the same rows back.
  auto log = parsed(s.get("/api/smartsync"));
  ASSERT_TRUE(log.is_array());
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1]["action"], "skip");
  EXPECT_EQ(log[1]["title"], "Book guide");
  EXPECT_EQ(log[1]["size_mb"], 20);
  EXPECT_EQ(log[1]["source"], "hub");
  EXPECT_EQ(s.daemon.stop(), 0);
}

TEST(SmartSyncE2E, AMeteredConnectionOnlyChecksTheManifest) {
  FakeHub hub;
  field::testing::FakeServices services;
  TempDir kit;
  const std::string before = kitJSON(hub, "k", "");
  testkit::writeFile(kit / "kit.json", before);
  testkit::writeFile(kit / "state/config.json", R"({"smart_sync": {"metered": true}})");
  hub.setKit("k", before);
  hub.setSuggest(suggestions({suggestion("a", 1, "http://127.0.0.1:1/a")}));
  Served s(kit.path(), hub);
  ASSERT_TRUE(s.daemon.waitReady(s.port)) << s.daemon.log();
  auto result = parsed(s.post("/api/smartsync"));
  EXPECT_EQ(result["skipped"], "metered connection") << result.dump();
  EXPECT_EQ(result["manifest"]["pulled"], true);
  EXPECT_FALSE(result.contains("decisions"));
  EXPECT_TRUE(hub.suggestRequests().empty());
  EXPECT_EQ(hub.kitRequests().size(), 1u);
  auto log = parsed(s.get("/api/smartsync"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["reason"], "metered connection: only the manifest was checked");
  EXPECT_EQ(testkit::readFile(kit / "kit.json"), before);
  EXPECT_EQ(s.daemon.stop(), 0);
}

// The hub is down, or answers garbage: the local rules see that the kit has
// no map of where the browser says it is, and the two extracts are cut from
// archives on nginx.
TEST(SmartSyncE2E, WithoutTheHubTheLocalRulesBringMapsOfThePlace) {
  FakeHub hub;
  field::testing::FakeServices services;
  services.on("/data/reverse-geocode-client",
              field::testing::reply(200, R"({"countryName": "Netherlands", "countryCode": "NL"})"));
  Nginx nginx;
  ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
  TempDir work;
  auto made = testkit::run({testkit::buildDir() + "/pmtiles-fixture", "--out",
                            work / "planet.pmtiles", "--maxzoom", "6"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string planet = testkit::readFile(work / "planet.pmtiles");
  nginx.put("/protomaps/20240315.pmtiles", planet);
  nginx.put("/mapterhorn/planet.pmtiles", planet);
  const std::string builds =
      nginx.put("/builds.json", R"([{"key": "20240101.pmtiles"}, {"key": "20240315.pmtiles"}])");
  const std::vector<std::string> env{
      "STASHD_PROTOMAPS_BUILDS_URL=" + builds,
      "STASHD_PROTOMAPS_DAILY_BASE=" + nginx.url("/protomaps"),
      "STASHD_MAPTERHORN_BASE=" + nginx.url("/mapterhorn/"),
  };

  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string manifestError, hubError;
  };
  const Case cases[] = {
      {"down", 503, "maintenance", "hub: 503 Service Unavailable maintenance",
       "hub suggest: 503 Service Unavailable maintenance"},
      {"garbage", 200, "\x1f\x8b\x08 not json",
       "hub returned an invalid kit.json: ", "hub suggest: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir kit;
    const std::string before = kitJSON(hub, "k", "");
    testkit::writeFile(kit / "kit.json", before);
    hub.setKit("k", c.body, c.status);
    hub.setSuggest(c.body, c.status);
    hub.setCatalog(c.body, c.status);
    Served s(kit.path(), hub, env);
    ASSERT_TRUE(s.daemon.waitReady(s.port)) << s.daemon.log();
    // As the downloads page does: the position first, then the cycle.
    auto loc = s.post("/api/location", R"({"lat": 52.3702, "lon": 4.8952})");
    ASSERT_TRUE(loc && loc->status == 200);

    auto r = s.post("/api/smartsync");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const json::Json result = parsed(r);
    EXPECT_TRUE(result["manifest_error"].get<std::string>().starts_with(c.manifestError))
        << result["manifest_error"];
    EXPECT_TRUE(result["hub_error"].get<std::string>().starts_with(c.hubError))
        << result["hub_error"];
    EXPECT_EQ(result["context"]["country"], "Netherlands");
    EXPECT_EQ(result["context"]["languages"], json::Json::array({"nl"}));
    EXPECT_EQ(result["context"]["outside_maps"], true);
    EXPECT_EQ(decisionSummary(result),
              (std::vector<std::string>{
                  "fetch here-52.37_4.90-basemap this kit has no map of where you are",
                  "fetch here-52.37_4.90-terrain this kit has no map of where you are (terrain "
                  "for hillshade and elevation)"}));
    EXPECT_EQ(result["fetching"], 2);
    ASSERT_TRUE(s.fetchIdle()) << s.daemon.log();
    EXPECT_NE(nginx.accessLog().find("GET /protomaps/20240315.pmtiles"), std::string::npos);

    // The new maps are on the map list, and the next cycle finds the place
    // covered.
    auto maps = parsed(s.get("/api/maps"));
    std::set<std::string> layers;
    for (const auto& m : maps)
      layers.insert(m.value("file", "") + " " + m.value("layer", ""));
    EXPECT_EQ(layers, (std::set<std::string>{"here-52.37_4.90-basemap.pmtiles basemap",
                                             "here-52.37_4.90-terrain.pmtiles terrain"}));
    auto again = parsed(s.post("/api/smartsync?dry=1"));
    EXPECT_EQ(again["context"]["outside_maps"], false) << again.dump();
    EXPECT_EQ(decisionSummary(again), std::vector<std::string>{"note  nothing new to fetch"});
    EXPECT_EQ(s.daemon.stop(), 0);
  }
}

// Killed with SIGKILL at some moment of a cycle that adds many items to a
// large manifest: kit.json is the old or the new one, never a mixture or
// empty, the sync log reads, and the daemon started again finishes the job
// without adding anything twice.
TEST(SmartSyncE2E, KilledMidCycleLeavesTheOldOrTheNewManifest) {
  FakeHub hub;
  field::testing::FakeServices services;
  constexpr int kHeld = 300, kAdded = 300;
  std::string held;
  for (int i = 0; i < kHeld; i++)
    held += strf(R"(%s{"id": "h%d", "kind": "runtime", "platform": "plan9-mips",
      "title": "Runtime %d %s", "url": "http://127.0.0.1:1/h%d", "dest": "runtime/h%d"})",
                 i ? "," : "", i, i, std::string(400, 't').c_str(), i, i);
  std::vector<std::string> offers;
  for (int i = 0; i < kAdded; i++)
    offers.push_back(suggestion(strf("n%d", i), 0.000001, hub.fileURL("n.bin")));
  hub.putFile("n.bin", "n");
  hub.setSuggest(suggestions(offers));
  const std::string oldText = kitJSON(hub, "k", held);
  hub.setKit("k", oldText);

  auto checkManifest = [&](const std::string& root, bool mustBeNew) {
    const std::string now = testkit::readFile(root + "/kit.json");
    if (now == oldText && !mustBeNew)
      return;
    auto m = parseManifest(now);
    ASSERT_TRUE(m) << "kit.json is neither the old nor a whole new one: " << now.substr(0, 200);
    ASSERT_EQ(m->items.size(), static_cast<size_t>(kHeld + kAdded));
    std::set<std::string> ids;
    for (size_t i = 0; i < m->items.size(); i++) {
      const std::string want = i < kHeld ? strf("h%zu", i) : strf("n%zu", i - kHeld);
      EXPECT_EQ(m->items[i].id, want);
      ids.insert(m->items[i].id);
    }
    EXPECT_EQ(ids.size(), m->items.size());
  };

  for (int delayMs : {0, 10, 20, 30, 40, 60, 100}) {
    SCOPED_TRACE(strf("killed %d ms after the request", delayMs));
    TempDir kit;
    testkit::writeFile(kit / "kit.json", oldText);
    // The additions are on the drive already (a restarted cycle's hub sync
    // may trash them, and then they are fetched again, quickly); the held
    // items are runtimes for another platform, which the fetcher skips.
    for (int i = 0; i < kAdded; i++)
      testkit::writeFile(kit / strf("library/n%d.zim", i), "n");
    {
      Served s(kit.path(), hub);
      ASSERT_TRUE(s.daemon.waitReady(s.port)) << s.daemon.log();
      http::testing::Client c(s.port);
      ASSERT_TRUE(
          c.send("POST /api/smartsync HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      ::kill(s.daemon.pid(), SIGKILL);
    }
    checkManifest(kit.path(), false);
    EXPECT_EQ(testkit::unparsableJSON(kit.path()), std::vector<std::string>{});
    if (testkit::exists(kit / "state/kit.json.prev")) {
      EXPECT_EQ(testkit::readFile(kit / "state/kit.json.prev"), oldText);
    }

    // Started again, a cycle brings the kit to the new manifest: its hub
    // sync restores the hosted one, and the items are added once.
    Served s(kit.path(), hub);
    ASSERT_TRUE(s.daemon.waitReady(s.port)) << s.daemon.log();
    auto r = s.post("/api/smartsync");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body.substr(0, 300);
    checkManifest(kit.path(), true);
    EXPECT_TRUE(s.fetchIdle()) << s.daemon.log();
    EXPECT_EQ(s.daemon.stop(), 0);
  }
}

}  // namespace
}  // namespace stash
