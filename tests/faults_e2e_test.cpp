// Faults with the built daemon. Killed with SIGKILL in the middle of an
// archive unpack and of settings writes, then started again: every JSON file
// of the kit still parses, the unpacked folder is the old one or the new one
// and never a mix, and the next run finishes the job. A full drive (a small
// tmpfs in the test's own mount namespace) during a download, an extract, an
// unpack and a feed-cache write: a clear error, the daemon keeps answering,
// and nothing half-written lies where a reader would take it for whole.
// Downloads, extracts and hub syncs killed half-way are tested in
// fetch_e2e_test, maps_e2e_test and sync_e2e_test.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "core/base/json.h"
#include "core/base/process.h"
#include "core/base/strf.h"
#include "core/testkit/testkit.h"
#include "field/field_testing.h"
#include "tests/nginx_fixture.h"
#include "tests/small_drive.h"

namespace stash {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testkit::kPrivateMounts;
using testkit::Nginx;
using testkit::SmallDrive;
using testkit::TempDir;
using testkit::waitFor;

// Relative path → content of every file below dir ({} when there is none).
std::map<std::string, std::string> filesBelow(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); it.increment(ec)) {
    if (it->is_regular_file())
      out[fs::relative(it->path(), dir).string()] = testkit::readFile(it->path().string());
  }
  return out;
}

// A tar.gz made with tar(1) of the given files.
std::string tarGz(const std::map<std::string, std::string>& files) {
  TempDir tmp;
  for (const auto& [name, data] : files)
    testkit::writeFile(tmp / ("tree/" + name), data);
  auto r = testkit::run({"tar", "-czf", tmp / "a.tar.gz", "-C", tmp / "tree", "."});
  EXPECT_EQ(r.status, 0) << r.err;
  return testkit::readFile(tmp / "a.tar.gz");
}

// Many small files, so unpacking takes a while; tag tells one tree from another.
std::map<std::string, std::string> docTree(const std::string& tag, int n) {
  std::map<std::string, std::string> t;
  for (int i = 0; i < n; i++)
    t[strf("d%02d/doc%04d.txt", i % 40, i)] = strf("%s document %d\n", tag.c_str(), i);
  return t;
}

std::string bundleKit(const std::string& url) {
  return strf(R"({"kit_version": 1, "name": "faults", "items": [{"id": "docs", "kind": "bundle",
    "archive": "tar.gz", "url": "%s", "dest": "library/docs"}]})",
              url.c_str());
}

// The daemon on a free port, without its children and offline.
struct Daemon {
  explicit Daemon(const std::string& root, std::vector<std::string> env = {"STASHD_OFFLINE=1"})
      : port(testkit::freePort()),
        d({"serve", "--root", root, "--port", std::to_string(port), "--no-children"},
          std::move(env)) {}
  std::optional<testkit::RawResponse> get(const std::string& target) {
    return testkit::httpRequest(port, "GET", target);
  }
  std::optional<testkit::RawResponse> post(const std::string& target,
                                           const std::string& body = "{}") {
    return testkit::httpRequest(port, "POST", target, {"Content-Type: application/json"}, body);
  }
  // The row of the fetch state once no run is under way.
  json::Json fetchedRow(std::chrono::milliseconds limit = 60s) {
    json::Json state;
    waitFor(
        [&] {
          auto p = get("/api/fetch");
          state = p ? json::Json::parse(p->body, nullptr, false) : json::Json();
          return state.is_object() && state.value("done", false);
        },
        limit);
    return state.is_object() && state.contains("items") && !state["items"].empty()
               ? state["items"][0]
               : json::Json();
  }
  void kill() {
    ::kill(d.pid(), SIGKILL);
    d.stop();
  }
  // After a fault: it still answers, every JSON file of the kit parses, and
  // it stops cleanly.
  void expectStillWhole(const std::string& root) {
    EXPECT_EQ(get("/api/status")->status, 200);
    EXPECT_EQ(testkit::unparsableJSON(root), std::vector<std::string>{});
    EXPECT_EQ(d.stop(), 0);
  }
  int port;
  testkit::Daemon d;
};

// --- Killed ---------------------------------------------------------------------

// The folder of an archive item is replaced by renames: killed at any
// moment of the unpacking or the swap it is the old tree or the new one (or,
// between the two renames, missing), and the next run leaves the new one.
TEST(FaultsE2E, KilledDuringAnUnpackThenRestarted) {
  Nginx nginx;
  ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
  const auto oldTree = docTree("old", 400), newTree = docTree("new", 3000);
  const std::string oldURL = nginx.put("/old.tar.gz", tarGz(oldTree));
  const std::string newURL = nginx.put("/new.tar.gz", tarGz(newTree));
  auto withMarker = [](std::map<std::string, std::string> tree, const std::string& url) {
    tree.erase(".stashd-item.json");
    return std::pair{tree, url};
  };

  int midway = 0;  // kills that left a staging folder behind
  for (int delayMs : {0, 20, 60, 150, 400}) {
    SCOPED_TRACE(strf("killed %d ms into the unpacking", delayMs));
    TempDir kit;
    const std::string dest = kit / "library/docs";
    // The old tree, unpacked by a run of its own.
    testkit::writeFile(kit / "kit.json", bundleKit(oldURL));
    auto first = testkit::run({testkit::stashdBinary(), "fetch", "--root", kit.path()});
    ASSERT_EQ(first.status, 0) << first.err;
    testkit::writeFile(kit / "kit.json", bundleKit(newURL));

    {
      Daemon s(kit.path());
      ASSERT_TRUE(s.d.waitReady(s.port)) << s.d.log();
      auto r = s.post("/api/fetch");
      ASSERT_TRUE(r && r->status == 202) << s.d.log();
      ASSERT_TRUE(waitFor([&] { return testkit::exists(dest + ".extracting"); }, 20s)) << s.d.log();
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      s.kill();
    }
    EXPECT_EQ(testkit::unparsableJSON(kit.path()), std::vector<std::string>{});
    midway += testkit::exists(dest + ".extracting");
    auto now = filesBelow(dest);
    if (!now.empty()) {
      auto marker = json::Json::parse(now[".stashd-item.json"], nullptr, false);
      ASSERT_TRUE(marker.is_object());
      const std::string url = marker.value("url", "");
      EXPECT_TRUE(withMarker(now, url) == withMarker(oldTree, oldURL) ||
                  withMarker(now, url) == withMarker(newTree, newURL))
          << now.size() << " files, marker " << url;
    }

    // Started again, the run ends with the new tree ("present" when the
    // rename was done before the kill) and nothing left over.
    Daemon s(kit.path());
    ASSERT_TRUE(s.d.waitReady(s.port)) << s.d.log();
    ASSERT_EQ(s.post("/api/fetch")->status, 202);
    auto row = s.fetchedRow();
    EXPECT_TRUE(row.value("status", "") == "done" || row.value("status", "") == "present")
        << row.dump();
    EXPECT_EQ(withMarker(filesBelow(dest), newURL), withMarker(newTree, newURL));
    EXPECT_FALSE(testkit::exists(dest + ".extracting"));
    EXPECT_FALSE(testkit::exists(dest + ".replaced"));
    EXPECT_FALSE(testkit::exists(kit / "state/downloads/docs.tar.gz"));
    EXPECT_EQ(testkit::unparsableJSON(kit.path()), std::vector<std::string>{});
    EXPECT_EQ(s.d.stop(), 0);
  }
  EXPECT_GE(midway, 1) << "no kill came in the middle of an unpacking";
}

// Settings written while the daemon is killed: the file is one whole write,
// old or new, never a mix of two, and keeps its mode.
TEST(FaultsE2E, KilledDuringSettingsWritesThenRestarted) {
  for (int delayMs : {10, 40, 120, 300}) {
    SCOPED_TRACE(strf("killed after %d ms of writes", delayMs));
    TempDir kit;
    testkit::writeFile(kit / "kit.json", R"({"kit_version": 1, "name": "faults", "items": []})");
    Daemon s(kit.path());
    ASSERT_TRUE(s.d.waitReady(s.port)) << s.d.log();
    std::atomic<bool> quit{false};
    std::atomic<int> acked{0}, sent{0};
    std::thread writer([&] {
      // Bodies of growing length, so a torn write could not pass for whole.
      // From 1: an ask_sources of 0 is the default and is not stored.
      for (int i = 1; !quit; i++) {
        sent = i;
        auto r = s.post("/api/config",
                        strf(R"({"default_model": "model-%d", "home": {"lat": %d, "lon": -%d,
                          "name": "place %d %s"}, "ask_sources": %d})",
                             i, i % 90, i % 180, i, std::string(i % 500, 'x').c_str(), i));
        if (!r)
          break;
        if (r->status == 200)
          acked = i;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    s.kill();
    quit = true;
    writer.join();

    const std::string path = kit / "state/config.json";
    if (acked == 0 && !testkit::exists(path))
      continue;
    auto cfg = json::Json::parse(testkit::readFile(path), nullptr, false);
    ASSERT_TRUE(cfg.is_object()) << testkit::readFile(path);
    const int n = cfg.value("ask_sources", 0);
    ASSERT_GE(n, std::max(acked.load(), 1));
    EXPECT_LE(n, sent.load());
    EXPECT_EQ(cfg.value("default_model", ""), strf("model-%d", n));
    EXPECT_EQ(cfg["home"].value("name", ""),
              strf("place %d %s", n, std::string(n % 500, 'x').c_str()));
    EXPECT_EQ(cfg["home"].value("lat", -1), n % 90);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testkit::unparsableJSON(kit.path()), std::vector<std::string>{});

    Daemon again(kit.path());
    ASSERT_TRUE(again.d.waitReady(again.port)) << again.d.log();
    auto view = again.get("/api/config");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->status, 200);
    EXPECT_NE(view->body.find(strf("\"model-%d\"", n)), std::string::npos) << view->body;
    EXPECT_EQ(again.post("/api/config", R"({"default_model": "after"})")->status, 200);
    EXPECT_EQ(again.d.stop(), 0);
  }
}

// --- A full drive ------------------------------------------------------------------

// Fills the file system holding dir up to the last byte.
void fillUp(const std::string& dir) {
  FILE* f = std::fopen((dir + "/filler").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::string block(4096, 'f');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
  }
  std::fclose(f);
  // The last partial block.
  f = std::fopen((dir + "/filler2").c_str(), "wb");
  if (f) {
    while (std::fputc('f', f) != EOF && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
}

// A download stops at the free-space floor: the row says why, the part stays,
// and the drive keeps room for the settings.
TEST(FaultsE2E, FullDriveDuringADownload) {
  if (!kPrivateMounts)
    GTEST_SKIP() << "needs a private mount namespace (run the tests as root)";
  Nginx nginx;
  ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
  const std::string url = nginx.put("/big.zim", std::string(20'000'000, 'z'));
  TempDir top;
  const std::string root = top / "kit";
  SmallDrive drive(root, 262LL << 20);  // the 256 MiB floor and 6 MiB more
  ASSERT_TRUE(drive.ok()) << std::strerror(errno);
  testkit::writeFile(root + "/kit.json",
                     strf(R"({"kit_version": 1, "name": "faults", "items": [{"id": "big",
    "kind": "zim", "url": "%s", "dest": "library/big.zim", "size_mb": 20}]})",
                          url.c_str()));
  Daemon s(root);
  ASSERT_TRUE(s.d.waitReady(s.port)) << s.d.log();
  ASSERT_EQ(s.post("/api/fetch")->status, 202);
  auto row = s.fetchedRow();
  EXPECT_EQ(row.value("status", ""), "error");
  EXPECT_NE(row.value("error", "").find("disk almost full: "), std::string::npos) << row.dump();
  EXPECT_FALSE(testkit::exists(root + "/library/big.zim"));
  EXPECT_GT(testkit::fileSize(root + "/library/big.zim.part"), 0);
  EXPECT_EQ(s.post("/api/config", R"({"default_model": "kept"})")->status, 200);
  s.expectStillWhole(root);
}

// An extract that meets a full drive fails with the system's word for it and
// leaves only its part file, which the map list does not show.
TEST(FaultsE2E, FullDriveDuringAnExtract) {
  if (!kPrivateMounts)
    GTEST_SKIP() << "needs a private mount namespace (run the tests as root)";
  Nginx nginx;
  ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
  TempDir work;
  auto made =
      testkit::run({testkit::buildDir() + "/pmtiles-fixture", "--out", work / "planet.pmtiles"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string url = nginx.put("/planet.pmtiles", testkit::readFile(work / "planet.pmtiles"));
  TempDir top;
  const std::string root = top / "kit";
  SmallDrive drive(root, 4LL << 20);
  ASSERT_TRUE(drive.ok()) << std::strerror(errno);
  testkit::writeFile(root + "/kit.json",
                     strf(R"({"kit_version": 1, "name": "faults", "items": [{"id": "world",
    "kind": "extract", "url": "%s", "dest": "maps/world.pmtiles", "maxzoom": 8}]})",
                          url.c_str()));
  testkit::writeFile(root + "/state/config.json", R"({"default_model": "before"})");
  Daemon s(root);
  ASSERT_TRUE(s.d.waitReady(s.port)) << s.d.log();
  ASSERT_EQ(s.post("/api/fetch")->status, 202);
  auto row = s.fetchedRow();
  EXPECT_EQ(row.value("status", ""), "error");
  EXPECT_NE(row.value("error", "").find("No space left on device"), std::string::npos)
      << row.dump();
  EXPECT_FALSE(testkit::exists(root + "/maps/world.pmtiles"));
  auto maps = s.get("/api/maps");
  ASSERT_TRUE(maps);
  EXPECT_EQ(maps->status, 200);
  EXPECT_EQ(maps->body, "[]\n");
  EXPECT_EQ(s.get("/api/status")->status, 200);
  // The drive is full: a settings change fails clearly and the old file stays.
  auto changed = s.post("/api/config", R"({"default_model": "after"})");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 500);
  EXPECT_NE(changed->body.find("No space left on device"), std::string::npos) << changed->body;
  EXPECT_EQ(testkit::readFile(root + "/state/config.json"), R"({"default_model": "before"})");
  EXPECT_EQ(testkit::unparsableJSON(root), std::vector<std::string>{});
  EXPECT_EQ(s.d.stop(), 0);
}

// An unpack that meets a full drive fails, removes its staging folder and
// leaves the folder it would have replaced as it was.
TEST(FaultsE2E, FullDriveDuringAnUnpack) {
  if (!kPrivateMounts)
    GTEST_SKIP() << "needs a private mount namespace (run the tests as root)";
  Nginx nginx;
  ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
  // 300 MB of zeros pack into a few hundred KB, and do not fit once unpacked.
  const std::string url = nginx.put(
      "/big.tar.gz", tarGz({{"a.txt", "first"}, {"big.bin", std::string(300'000'000, '\0')}}));
  TempDir top;
  const std::string root = top / "kit";
  SmallDrive drive(root, 262LL << 20);
  ASSERT_TRUE(drive.ok()) << std::strerror(errno);
  testkit::writeFile(root + "/kit.json", bundleKit(url));
  const std::map<std::string, std::string> old = {
      {"old.txt", "the old bundle"},
      {".stashd-item.json",
       R"({"url":"http://127.0.0.1:1/old.tar.gz","extracted":"2025-01-01T00:00:00Z"})"}};
  for (const auto& [name, data] : old)
    testkit::writeFile(root + "/library/docs/" + name, data);
  Daemon s(root);
  ASSERT_TRUE(s.d.waitReady(s.port)) << s.d.log();
  ASSERT_EQ(s.post("/api/fetch")->status, 202);
  auto row = s.fetchedRow();
  EXPECT_EQ(row.value("status", ""), "error");
  const std::string err = row.value("error", "");
  EXPECT_EQ(err.rfind("extract: ", 0), 0u) << err;
  EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
  EXPECT_EQ(filesBelow(root + "/library/docs"), old);
  EXPECT_FALSE(testkit::exists(root + "/library/docs.extracting"));
  EXPECT_TRUE(testkit::exists(root + "/state/downloads/docs.tar.gz"));
  EXPECT_EQ(s.post("/api/config", R"({"default_model": "kept"})")->status, 200);
  s.expectStillWhole(root);
}

// A fresh feed answer that cannot be saved is still answered, and the saved
// copy stays as it was.
TEST(FaultsE2E, FullDriveDuringAFeedCacheWrite) {
  if (!kPrivateMounts)
    GTEST_SKIP() << "needs a private mount namespace (run the tests as root)";
  field::testing::FakeServices services;
  std::string padding(300'000, ' ');
  services.on("/earthquakes/feed/v1.0/summary/2.5_day.geojson",
              field::testing::reply(200, R"({"features": [{"properties": {"mag": 4.1,
      "place": "fresh", "time": 1718960000000}, "geometry": {"coordinates": [7.7, 46.0, 5]}}]})" +
                                             padding));
  TempDir top;
  const std::string root = top / "kit";
  SmallDrive drive(root, 1LL << 20);
  ASSERT_TRUE(drive.ok()) << std::strerror(errno);
  testkit::writeFile(root + "/kit.json", R"({"kit_version": 1, "name": "faults", "items": []})");
  const std::string saved =
      R"({"fetched_at": "2024-06-20T00:00:00Z", "source": "old", "data": {"features": []}})";
  testkit::writeFile(root + "/state/feeds/usgs_2.5_day.json", saved);
  fillUp(root);
  const int probe = std::stoi(services.url().substr(services.url().rfind(':') + 1));
  Daemon s(root, {strf("STASHD_PROBE_ADDRS=127.0.0.1:%d", probe)});
  ASSERT_TRUE(s.d.waitReady(s.port)) << s.d.log();
  auto brief = s.get("/api/brief?lat=46.0&lon=7.75&tzo=120");
  ASSERT_TRUE(brief);
  EXPECT_EQ(brief->status, 200);
  auto b = json::Json::parse(brief->body, nullptr, false);
  ASSERT_TRUE(b.is_object()) << brief->body;
  ASSERT_EQ(b["quakes"]["quakes"].size(), 1u) << b["quakes"].dump();
  EXPECT_EQ(b["quakes"]["quakes"][0]["place"], "fresh");
  EXPECT_EQ(b["quakes"]["stale"], false);
  EXPECT_EQ(testkit::readFile(root + "/state/feeds/usgs_2.5_day.json"), saved);
  EXPECT_FALSE(testkit::exists(root + "/state/feeds/usgs_2.5_day.json.tmp"));
  s.expectStillWhole(root);
}

}  // namespace
}  // namespace stash
