// `stashd fetch` against a real web server (Debian's nginx on loopback):
// interrupted downloads resume to the right file, and a full disk keeps what
// arrived.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/process.h"
#include "core/base/strf.h"
#include "core/testkit/testkit.h"
#include "fetch/fault_server.h"
#include "fetch/fetcher.h"
#include "tests/nginx_fixture.h"

namespace stash {
namespace {

using namespace std::chrono_literals;
using testkit::Nginx;
using testkit::TempDir;
using testkit::waitFor;

std::string manifest(const std::string& url, const std::string& sha, double sizeMb) {
  return strf(R"({"kit_version": 1, "name": "e2e", "items": [{"id": "big", "kind": "zim",
    "title": "Big book", "url": "%s", "dest": "library/big.zim", "size_mb": %g, "sha256": "%s"}]})",
              url.c_str(), sizeMb, sha.c_str());
}

// stashd fetch in the background, output to a log file.
class FetchRun {
 public:
  explicit FetchRun(const std::string& root) {
    proc::SpawnOptions o;
    o.argv = {testkit::stashdBinary(), "fetch", "--root", root};
    o.stdoutPath = o.stderrPath = log_ / "fetch.log";
    auto pid = proc::spawn(o);
    pid_ = pid ? *pid : -1;
  }
  ~FetchRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      proc::wait(pid_);
    }
  }
  int pid() const { return pid_; }
  // Sends sig and returns the exit status.
  int stop(int sig) {
    ::kill(pid_, sig);
    auto st = proc::wait(pid_, 20s);
    if (!st) {
      ::kill(pid_, SIGKILL);
      proc::wait(pid_);
    }
    pid_ = -1;
    return st.value_or(-1);
  }
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto st = proc::wait(pid_, limit);
    if (st)
      pid_ = -1;
    return st;
  }
  std::string log() const { return testkit::readFile(log_ / "fetch.log"); }

 private:
  TempDir log_;
  int pid_ = -1;
};

TEST(FetchE2E, InterruptedTwiceThenResumedToTheRightFile) {
  Nginx nginx;
  ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
  const std::string data = fetchtest::pattern(16'000'000, 7);
  const std::string url = nginx.put("/slow/big.bin", data);
  TempDir kit;
  testkit::writeFile(kit / "ref", data);
  const std::string sha = fileSHA256(kit / "ref").value();
  std::remove((kit / "ref").c_str());
  testkit::writeFile(kit / "kit.json", manifest(url, sha, 16));
  const std::string dest = kit / "library/big.zim";
  const std::string part = dest + ".part";

  // Killed outright: the part file and its source stay.
  long long first = 0;
  {
    FetchRun run(kit.path());
    ASSERT_GT(run.pid(), 0);
    ASSERT_TRUE(waitFor([&] { return testkit::fileSize(part) >= 2'000'000; }, 20s)) << run.log();
    run.stop(SIGKILL);
    first = testkit::fileSize(part);
  }
  EXPECT_LT(first, 16'000'000);
  EXPECT_EQ(testkit::readFile(part + ".src"), url);
  EXPECT_FALSE(testkit::exists(dest));
  EXPECT_EQ(testkit::unparsableJSON(kit.path()), std::vector<std::string>{});

  // Interrupted: the run ends with the cancellation and keeps the part.
  {
    FetchRun run(kit.path());
    ASSERT_TRUE(waitFor([&] { return testkit::fileSize(part) >= first + 2'000'000; }, 20s))
        << run.log();
    EXPECT_EQ(run.stop(SIGINT), 1);
    EXPECT_NE(run.log().find("fetch finished with errors: context canceled"), std::string::npos)
        << run.log();
  }
  const long long second = testkit::fileSize(part);
  EXPECT_GT(second, first);
  EXPECT_LT(second, 16'000'000);

  // Resumed to the end.
  FetchRun run(kit.path());
  auto st = run.wait(60s);
  ASSERT_TRUE(st) << run.log();
  EXPECT_EQ(*st, 0) << run.log();
  EXPECT_EQ(fileSHA256(dest).value_or(""), sha);
  EXPECT_FALSE(testkit::exists(part));
  EXPECT_FALSE(testkit::exists(part + ".src"));
  EXPECT_NE(run.log().find("big                          done          16.0 MB"), std::string::npos)
      << run.log();
  auto state = testkit::readFile(kit / "state/fetch.json");
  EXPECT_NE(state.find("\"status\": \"done\""), std::string::npos) << state;

  // The two later runs continued with ranges rather than starting over.
  const std::string log = nginx.accessLog();
  size_t partial = 0;
  for (size_t p = log.find("\" 206 "); p != std::string::npos; p = log.find("\" 206 ", p + 1))
    partial++;
  EXPECT_EQ(partial, 2u) << log;

  // A second fetch finds the item present without asking the server.
  size_t lines = std::count(log.begin(), log.end(), '\n');
  auto again = testkit::run({testkit::stashdBinary(), "fetch", "--root", kit.path()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("big                          present"), std::string::npos) << again.err;
  const std::string after = nginx.accessLog();
  EXPECT_EQ(static_cast<size_t>(std::count(after.begin(), after.end(), '\n')), lines);
}

// Whether this machine lets a test mount a small file system of its own in a
// private mount namespace (root, or unprivileged user namespaces).
bool privateMountsWork() {
  auto r = testkit::run({"unshare", "-rm", "true"}, {}, {}, 10s);
  return r.status == 0;
}

// A body of unknown size (no size_mb) that never ends stops while the kit's
// drive still has the floor free, so settings can still be written; what
// arrived is kept for a later run and no other source fills the disk again.
TEST(FetchE2E, DownloadStopsAtTheDiskFloorAndKeepsThePart) {
  if (!privateMountsWork())
    GTEST_SKIP() << "needs `unshare -rm` for a private tmpfs";
  fetchtest::FaultServer srv;
  srv.put("/endless", {"", fetchtest::Fault::endless});
  srv.put("/other", {"", fetchtest::Fault::endless});
  TempDir tmp;
  testkit::writeFile(tmp / "kit/kit.json",
                     strf(R"({"kit_version": 1, "name": "e2e", "items": [{"id": "big",
    "kind": "zim", "url": "%s", "fallback_urls": ["%s"], "dest": "library/big.zim"}]})",
                          srv.url("/endless").c_str(), srv.url("/other").c_str()));
  testkit::writeFile(tmp / "mnt/.keep", "");
  // The kit root is a tmpfs of the 256 MiB floor and 6 MiB more that only
  // this shell and its children see; it goes away with them.
  const char* script = R"sh(M="$1"; K="$2"; B="$3"
mount -t tmpfs -o size=262m tmpfs "$M" || exit 99
cp "$K/kit.json" "$M/"
"$B" fetch --root "$M" 2>"$K/err.log"
echo "rc=$?"
echo "part=$(stat -c %s "$M/library/big.zim.part" 2>/dev/null || echo none)"
echo "src=$(cat "$M/library/big.zim.part.src" 2>/dev/null)"
echo "dest=$(test -e "$M/library/big.zim" && echo yes || echo no)"
dd if=/dev/zero of="$M/state/room" bs=1M count=64 2>/dev/null && echo "room=yes"
cat "$K/err.log")sh";
  auto r = testkit::run({"unshare", "-rm", "sh", "-c", script, "sh", tmp / "mnt", tmp / "kit",
                         testkit::stashdBinary()},
                        {}, {}, 60s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("rc=1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("src=" + srv.url("/endless") + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("dest=no\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("room=yes\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("fetch finished with errors: big: " + srv.url("/endless") +
                       ": disk almost full: "),
            std::string::npos)
      << r.out;
  auto at = r.out.find("part=");
  ASSERT_NE(at, std::string::npos);
  long long part = std::atoll(r.out.c_str() + at + 5);
  EXPECT_GT(part, 1'000'000) << "what arrived before the floor is kept";
  EXPECT_LE(part, 6LL << 20);
  EXPECT_EQ(srv.requests("/endless").size(), 1u) << "the floor is not retried";
  EXPECT_TRUE(srv.requests("/other").empty()) << "nor is the next source tried";
}

// The rows of state/fetch.json by item id.
std::map<std::string, nlohmann::json> rowsOf(const std::string& kit) {
  std::map<std::string, nlohmann::json> out;
  auto state = nlohmann::json::parse(testkit::readFile(kit + "/state/fetch.json"), nullptr, false);
  if (state.is_discarded())
    return out;
  for (const auto& row : state["items"])
    out[row["id"].get<std::string>()] = row;
  return out;
}

// A tar.gz of one small file, made with tar(1).
std::string tarGz(const TempDir& tmp, const std::string& member) {
  testkit::writeFile(tmp / ("tree/" + member), "unpacked");
  auto r = testkit::run({"tar", "-czf", tmp / "a.tar.gz", "-C", tmp / "tree", "."});
  EXPECT_EQ(r.status, 0) << r.err;
  return testkit::readFile(tmp / "a.tar.gz");
}

// Files already on the drive stay as they are, byte for byte, until a
// verified replacement is complete: a missing file and a bad checksum leave
// them alone; a good download replaces them.
TEST(FetchE2E, ShortFilesStayUntilAVerifiedReplacementArrives) {
  fetchtest::FaultServer srv;
  const std::string fresh = fetchtest::pattern(100'000, 5);
  srv.put("/fresh", {fresh});
  TempDir kit;
  testkit::writeFile(kit / "ref", fresh);
  const std::string sha = fileSHA256(kit / "ref").value();
  struct Case {
    const char* id;
    std::string url, sha;
    bool replaced;
  };
  const Case cases[] = {
      {"missing", srv.url("/missing"), "", false},
      {"badsum", srv.url("/fresh"), std::string(64, '0'), false},
      {"good", srv.url("/fresh"), sha, true},
  };
  std::string items;
  for (const auto& c : cases) {
    // 1,000 bytes on the drive against an estimate of 100,000: short.
    testkit::writeFile(kit / strf("library/%s.zim", c.id), std::string(1000, 'o'));
    items += strf(R"(%s{"id": "%s", "kind": "zim", "url": "%s", "dest": "library/%s.zim",
      "size_mb": 0.1, "sha256": "%s"})",
                  items.empty() ? "" : ",", c.id, c.url.c_str(), c.id, c.sha.c_str());
  }
  testkit::writeFile(kit / "kit.json",
                     R"({"kit_version": 1, "name": "e2e", "items": [)" + items + "]}");
  auto r = testkit::run({testkit::stashdBinary(), "fetch", "--root", kit.path()});
  EXPECT_EQ(r.status, 1) << r.err;
  auto rows = rowsOf(kit.path());
  for (const auto& c : cases) {
    const std::string dest = kit / strf("library/%s.zim", c.id);
    EXPECT_EQ(testkit::readFile(dest), c.replaced ? fresh : std::string(1000, 'o')) << c.id;
    EXPECT_FALSE(testkit::exists(dest + ".part")) << c.id;
    EXPECT_EQ(rows[c.id]["status"], c.replaced ? "done" : "error") << c.id;
  }
}

// Destinations inside state/, kit.json itself, and paths through a link that
// leads out of the kit are refused before anything is written, renamed or
// removed. Links that stay inside the kit work.
TEST(FetchE2E, HostileDestinationsTouchNothing) {
  fetchtest::FaultServer srv;
  TempDir tmp;
  srv.put("/file", {"downloaded bytes"});
  srv.put("/a.tar.gz", {tarGz(tmp, "a.txt")});
  const std::string kit = tmp / "kit";
  const std::string config = R"({"providers": {"anthropic": {"api_key": "sk-keep"}}})";
  testkit::writeFile(kit + "/state/config.json", config);
  testkit::writeFile(tmp / "outside/keep.txt", "outside");
  testkit::writeFile(kit + "/local/.keep", "");
  testkit::writeFile(kit + "/library/.keep", "");
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (kit + "/library/outdir").c_str()), 0);
  ASSERT_EQ(::symlink("../local", (kit + "/library/inner").c_str()), 0);
  struct Case {
    const char* id;
    bool archive;
    const char* dest;
    bool refused;
  };
  const Case cases[] = {
      {"config", false, "state/config.json", true},
      {"config-case", false, "State/config.json", true},
      {"state-folder", true, "state", true},
      {"state-dotted", false, "library/../state/fetch.json", true},
      {"manifest", false, "kit.json", true},
      {"through-link", false, "library/outdir/x.zim", true},
      {"archive-through-link", true, "library/outdir/sub", true},
      {"leaves-kit", false, "../escape.zim", true},
      {"link-inside", false, "library/inner/y.zim", false},
      {"archive-over-link", true, "library/outdir", false},
  };
  std::string items;
  for (const auto& c : cases) {
    items +=
        strf(R"(%s{"id": "%s", "kind": "zim", "url": "%s", "dest": "%s"%s})",
             items.empty() ? "" : ",", c.id, srv.url(c.archive ? "/a.tar.gz" : "/file").c_str(),
             c.dest, c.archive ? R"(, "archive": "tar.gz")" : "");
  }
  const std::string manifest = R"({"kit_version": 1, "name": "e2e", "items": [)" + items + "]}";
  testkit::writeFile(kit + "/kit.json", manifest);
  auto r = testkit::run({testkit::stashdBinary(), "fetch", "--root", kit});
  EXPECT_EQ(r.status, 1) << r.err;
  auto rows = rowsOf(kit);
  for (const auto& c : cases) {
    if (c.refused) {
      EXPECT_EQ(rows[c.id]["status"], "error") << c.id;
      EXPECT_EQ(rows[c.id]["error"], "unsafe path " + nlohmann::json(c.dest).dump()) << c.id;
    } else {
      EXPECT_EQ(rows[c.id]["status"], "done") << c.id << ": " << rows[c.id].dump();
    }
  }
  EXPECT_EQ(testkit::readFile(kit + "/state/config.json"), config);
  EXPECT_EQ(testkit::readFile(kit + "/kit.json"), manifest);
  EXPECT_FALSE(testkit::exists(tmp / "escape.zim"));
  EXPECT_EQ(testkit::readFile(kit + "/local/y.zim"), "downloaded bytes");
  // The link itself was replaced by the unpacked folder; where it led is untouched.
  EXPECT_EQ(testkit::readFile(kit + "/library/outdir/a.txt"), "unpacked");
  EXPECT_EQ(testkit::readFile(tmp / "outside/keep.txt"), "outside");
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp / "outside")) {
    (void)e;
    entries++;
  }
  EXPECT_EQ(entries, 1u);
}

// A hostile include list against a deeply nested member: matching takes
// time in proportion to the pattern and the path, not exponential time.
TEST(FetchE2E, ManyDoubleStarsAgainstADeepMember) {
  fetchtest::FaultServer srv;
  TempDir tmp;
  std::string deep;
  for (int i = 0; i < 100; i++)
    deep += "d/";
  srv.put("/deep.tar.gz", {tarGz(tmp, deep + "leaf.txt")});
  TempDir kit;
  testkit::writeFile(kit / "kit.json", strf(R"({"kit_version": 1, "name": "e2e", "items": [
    {"id": "deep", "kind": "runtime", "archive": "tar.gz", "url": "%s", "dest": "runtime/deep",
     "include": ["**/**/**/**/**/**/**/**/**/**/*.none"]}]})",
                                            srv.url("/deep.tar.gz").c_str()));
  auto r = testkit::run({testkit::stashdBinary(), "fetch", "--root", kit.path(), "--all-platforms"},
                        {}, {}, 60s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(rowsOf(kit.path())["deep"]["status"], "done");
  EXPECT_TRUE(testkit::exists(kit / "runtime/deep/.stashd-item.json"));
  EXPECT_FALSE(testkit::exists(kit / "runtime/deep/d"));
}

// The demo kit's estimates match the files it builds: a fetch with no
// network finds each of them present and changes none of them.
TEST(FetchE2E, DemoKitItemsArePresentOffline) {
  TempDir tmp;
  const std::string kit = tmp / "demo";
  auto made = testkit::run(
      {"bash", testkit::sourceDir() + "/scripts/make-demo-kit", testkit::buildDir(), kit}, {}, {},
      120s);
  ASSERT_EQ(made.status, 0) << made.err;
  // A server that has nothing stands in for the sources out of reach.
  fetchtest::FaultServer srv;
  std::string manifest = testkit::readFile(kit + "/kit.json");
  const std::string nowhere = srv.url("");
  for (size_t at; (at = manifest.find("https://example.org")) != std::string::npos;)
    manifest.replace(at, 19, nowhere);
  testkit::writeFile(kit + "/kit.json", manifest);
  // Every item whose file the demo builds.
  std::map<std::string, std::string> built;  // id -> dest
  const auto parsed = nlohmann::json::parse(manifest);
  for (const auto& item : parsed["items"]) {
    const std::string dest = item.value("dest", "");
    if (!item.contains("archive") && !dest.empty() && testkit::exists(kit + "/" + dest))
      built[item["id"]] = dest;
  }
  EXPECT_GE(built.size(), 3u);
  std::map<std::string, std::string> before;
  for (const auto& [id, dest] : built)
    before[id] = fileSHA256(kit + "/" + dest).value_or("missing");

  auto r = testkit::run({testkit::stashdBinary(), "fetch", "--root", kit});
  auto rows = rowsOf(kit);
  for (const auto& [id, dest] : built) {
    EXPECT_EQ(rows[id]["status"], "present") << id << "\n" << r.err;
    EXPECT_EQ(fileSHA256(kit + "/" + dest).value_or("gone"), before[id]) << dest;
  }
}

}  // namespace
}  // namespace stash
