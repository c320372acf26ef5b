// `stashd fetch` against a real web server (Debian's nginx on loopback):
// interrupted downloads resume to the right file, and a full disk keeps what
// arrived.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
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

TEST(FetchE2E, FullDiskIsReportedAndThePartKept) {
  if (!privateMountsWork())
    GTEST_SKIP() << "needs `unshare -rm` for a private tmpfs";
  Nginx nginx;
  ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
  const std::string url = nginx.put("/big.bin", fetchtest::pattern(10'000'000, 3));
  TempDir tmp;
  testkit::writeFile(tmp / "kit/kit.json", manifest(url, "", 10));
  testkit::writeFile(tmp / "mnt/.keep", "");
  // The kit root is a 4 MB tmpfs that only this shell and its children see;
  // it goes away with them. The output goes beside it, where there is room.
  const char* script = R"sh(M="$1"; K="$2"; B="$3"
mount -t tmpfs -o size=4m tmpfs "$M" || exit 99
cp "$K/kit.json" "$M/"
"$B" fetch --root "$M" 2>"$K/err.log"
echo "rc=$?"
echo "part=$(stat -c %s "$M/library/big.zim.part" 2>/dev/null || echo none)"
echo "src=$(cat "$M/library/big.zim.part.src" 2>/dev/null)"
echo "dest=$(test -e "$M/library/big.zim" && echo yes || echo no)"
cat "$K/err.log")sh";
  auto r = testkit::run({"unshare", "-rm", "sh", "-c", script, "sh", tmp / "mnt", tmp / "kit",
                         testkit::stashdBinary()},
                        {}, {}, 60s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("rc=1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("src=" + url + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("dest=no\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("No space left on device"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("fetch finished with errors: big: "), std::string::npos) << r.out;
  auto at = r.out.find("part=");
  ASSERT_NE(at, std::string::npos);
  long long part = std::atoll(r.out.c_str() + at + 5);
  EXPECT_GT(part, 1'000'000) << "what arrived before the disk filled up is kept";
  // Only one attempt: a full disk is not retried and no further source is tried.
  const std::string log = nginx.accessLog();
  size_t gets = 0;
  for (size_t p = log.find("GET /big.bin"); p != std::string::npos;
       p = log.find("GET /big.bin", p + 1))
    gets++;
  EXPECT_EQ(gets, 1u) << log;
}

}  // namespace
}  // namespace stash
