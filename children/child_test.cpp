// The supervisor against small shell scripts that stand in for the outside
// programs: each script is the program itself (#!/bin/sh), started directly.

#include "children/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "children/fake_upstream_test.h"
#include "core/testkit/testkit.h"

namespace stash {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;
using testing_upstream::FakeUpstream;

std::string script(const testkit::TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir / name;
  testkit::writeFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    n++;
  return n;
}

// Log lines and pauses of one supervisor, for assertions.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<ms> pauses;
  void attach(child& c) {
    c.log = [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
    c.onPause = [this](ms d) {
      std::lock_guard lock(mu);
      pauses.push_back(d);
    };
  }
  std::string text() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : lines)
      out += l + "\n";
    return out;
  }
  bool waitFor(const std::string& what, size_t times = 1, ms limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (count(text(), what) >= times)
        return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

childTiming fast() {
  childTiming t;
  t.firstPause = 10ms;
  t.pauseCap = 100ms;
  t.quickExit = 300ms;
  t.healthEvery = 20ms;
  t.healthTimeout = 500ms;
  t.stopGrace = 300ms;
  return t;
}

class ChildTest : public ::testing::Test {
 protected:
  std::shared_ptr<child> make(const std::string& bin, childTiming t = fast()) {
    auto c = std::make_shared<child>();
    c->name = "prog";
    c->bin = bin;
    c->health = "http://127.0.0.1:1/health";  // nothing listens there
    c->logPath = dir_ / "state/logs/prog.log";
    c->dir = dir_.path();
    c->timing = t;
    rec_.attach(*c);
    made_.push_back(c);
    return c;
  }
  void TearDown() override {
    for (auto& c : made_) {
      c->stop();
      EXPECT_TRUE(c->waitEnded(5s));
    }
  }
  testkit::TempDir dir_;
  Recorder rec_;
  std::vector<std::shared_ptr<child>> made_;
};

// A program that fails at once: the second start carries the CPU arguments,
// the pauses double up to the cap, and the ninth quick exit ends it all.
TEST_F(ChildTest, CrashLoopSwitchesToCpuThenGivesUp) {
  auto c = make(script(dir_, "crash", "echo \"args: $*\"; echo oops >&2; exit 3\n"));
  c->args = {"--port", "1"};
  c->cpuArgs = {"--device", "none"};
  c->start();
  ASSERT_TRUE(c->waitEnded(10s));

  EXPECT_TRUE(c->gaveUp());
  std::string log = rec_.text();
  EXPECT_EQ(count(log, "prog: exited (exit status 3); restarting"), 9u) << log;
  EXPECT_EQ(count(log, "prog: keeps failing at startup; retrying on the CPU only (--device none)"),
            1u);
  EXPECT_NE(log.find("prog: giving up after repeated crashes; see " + c->logPath),
            std::string::npos);
  EXPECT_EQ(rec_.pauses, (std::vector<ms>{10ms, 20ms, 40ms, 80ms, 160ms, 160ms, 160ms, 160ms}));

  std::string file = testkit::readFile(c->logPath);
  EXPECT_EQ(count(file, "\n--- "), 9u);
  EXPECT_EQ(count(file, "args: --port 1 --device none"), 8u) << file;
  EXPECT_EQ(count(file, "args: --port 1\n"), 1u);
  EXPECT_EQ(count(file, "oops"), 9u);
  EXPECT_EQ(file.rfind("\n--- ", 0), 0u);  // the first header too follows a line break

  auto info = c->info();
  EXPECT_EQ(info["cpu_fallback"], true);
  EXPECT_EQ(info["restarts"], 9);
  EXPECT_EQ(info["running"], false);
  EXPECT_FALSE(info.contains("pid"));
  EXPECT_EQ(info["error"], "exited: exit status 3 (see " + c->logPath + ")");
}

// A long life resets the pause; a clean exit is "<nil>" and keeps lastErr.
TEST_F(ChildTest, LongLifeResetsPause) {
  // Runs 1-3 fail at once, run 4 lives past the quick threshold and exits
  // cleanly, later runs fail at once again.
  auto c =
      make(script(dir_, "flaky", R"(n=$(cat runs 2>/dev/null || echo 0); n=$((n+1)); echo $n > runs
if [ "$n" = 4 ]; then sleep 0.5; exit 0; fi
exit 1
)"));
  c->start();
  ASSERT_TRUE(rec_.waitFor("restarting", 6));
  c->stop();
  ASSERT_TRUE(c->waitEnded(5s));
  std::vector<ms> first6(rec_.pauses.begin(), rec_.pauses.begin() + 6);
  EXPECT_EQ(first6, (std::vector<ms>{10ms, 20ms, 40ms, 10ms, 20ms, 40ms}));
  EXPECT_EQ(count(rec_.text(), "prog: exited (<nil>); restarting"), 1u);
  EXPECT_FALSE(c->gaveUp());
  EXPECT_FALSE(c->info().contains("cpu_fallback"));
}

TEST_F(ChildTest, StartFailureIsNotRetried) {
  testkit::writeFile(dir_ / "noexec", "#!/bin/sh\nexit 0\n");
  for (std::string bin : {dir_ / "missing", dir_ / "noexec"}) {
    Recorder rec;
    auto c = make(bin);
    rec.attach(*c);
    c->start();
    ASSERT_TRUE(c->waitEnded(5s)) << bin;
    std::string log = rec.text();
    EXPECT_EQ(count(log, "prog: start failed: "), 1u) << log;
    EXPECT_EQ(count(log, "started pid"), 0u);
    auto info = c->info();
    EXPECT_EQ(info["running"], false);
    EXPECT_NE(info.value("error", ""), "") << bin;
    EXPECT_FALSE(c->gaveUp());
  }
}

TEST_F(ChildTest, StopInterruptsThenKills) {
  struct Case {
    const char* name;
    const char* body;
    ms atLeast, below;
  };
  const Case cases[] = {
      {"polite", "exec sleep 30\n", 0ms, 250ms},
      // Ignored signals stay ignored across exec, so sleep ignores SIGINT too.
      {"stubborn", "trap '' INT\nexec sleep 30\n", 300ms, 2000ms},
  };
  for (const auto& k : cases) {
    Recorder rec;
    auto c = make(script(dir_, k.name, k.body));
    rec.attach(*c);
    c->start();
    ASSERT_TRUE(rec.waitFor("started pid")) << k.name;
    int pid = c->info().value("pid", 0);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(50ms);  // past the shell's start-up
    auto t0 = std::chrono::steady_clock::now();
    c->stop();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, k.atLeast) << k.name;
    EXPECT_LT(took, k.below) << k.name;
    EXPECT_TRUE(c->ended());
    EXPECT_NE(::kill(pid, 0), 0) << k.name << ": still running";
    EXPECT_EQ(count(rec.text(), "restarting"), 0u) << rec.text();
    EXPECT_EQ(c->info()["running"], false);
  }
}

// A stop during the pause returns at once, and nothing is started after it.
TEST_F(ChildTest, StopDuringPause) {
  auto t = fast();
  t.firstPause = 3000ms;
  auto c = make(script(dir_, "fail", "exit 1\n"), t);
  c->start();
  ASSERT_TRUE(rec_.waitFor("restarting"));
  auto t0 = std::chrono::steady_clock::now();
  c->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_TRUE(c->waitEnded(1s));
  EXPECT_EQ(count(rec_.text(), "started pid"), 1u);
}

// Ready once the health address answers 200, which also clears the error
// of an earlier crash; not ready before.
TEST_F(ChildTest, HealthMakesReady) {
  std::atomic<bool> up{false};
  FakeUpstream health(FakeUpstream::status([&] { return up ? 200 : 503; }));
  auto c = make(script(dir_, "slow", R"(n=$(cat runs 2>/dev/null || echo 0); echo $((n+1)) > runs
[ "$n" = 0 ] && exit 2
exec sleep 30
)"));
  c->health = health.url("/health");
  c->start();
  ASSERT_TRUE(rec_.waitFor("started pid", 2));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(c->ready());
  EXPECT_EQ(c->info().value("error", ""), "exited: exit status 2 (see " + c->logPath + ")");
  EXPECT_GE(health.requests().size(), 2u);  // polled while 503
  up = true;
  ASSERT_TRUE(rec_.waitFor("prog: ready"));
  EXPECT_TRUE(c->ready());
  auto info = c->info();
  EXPECT_EQ(info["ready"], true);
  EXPECT_EQ(info["running"], true);
  EXPECT_FALSE(info.contains("error"));
  EXPECT_EQ(health.requests().front().first.rfind("GET /health HTTP/1.1\r\n", 0), 0u);
  // Readiness is established once: no further polling.
  auto polls = health.requests().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(health.requests().size(), polls);
}

// waitReady returns as soon as the program answers, when the loop ends, on
// stop, or at the deadline; only the first says true.
TEST_F(ChildTest, WaitReady) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> up{false};
  FakeUpstream health(FakeUpstream::status([&] { return up ? 200 : 503; }));
  auto c = make(script(dir_, "prog", "exec sleep 30\n"));
  c->health = health.url("/health");
  c->start();

  auto t0 = Clock::now();
  EXPECT_FALSE(c->waitReady(t0 + 150ms, {}));
  EXPECT_GE(Clock::now() - t0, 150ms);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  t0 = Clock::now();
  EXPECT_FALSE(c->waitReady(t0 + 10s, stop.get_token()));
  EXPECT_LT(Clock::now() - t0, 5s);
  stopper.join();

  std::thread flip([&] {
    std::this_thread::sleep_for(200ms);
    up = true;
  });
  t0 = Clock::now();
  EXPECT_TRUE(c->waitReady(t0 + 10s, {}));
  EXPECT_GE(Clock::now() - t0, 200ms);
  EXPECT_LT(Clock::now() - t0, 5s);
  flip.join();

  auto failed = make(dir_ / "missing");
  failed->start();
  t0 = Clock::now();
  EXPECT_FALSE(failed->waitReady(t0 + 10s, {}));
  EXPECT_LT(Clock::now() - t0, 5s);
}

// Output goes to the log file, so a program that writes a lot never blocks.
TEST_F(ChildTest, OutputFloodDoesNotBlock) {
  auto c = make(script(dir_, "flood", R"(head -c 8000000 /dev/zero | tr '\0' 'x'
head -c 8000000 /dev/zero | tr '\0' 'y' >&2
touch flooded
exec sleep 30
)"));
  c->start();
  auto end = std::chrono::steady_clock::now() + 20s;
  while (!testkit::exists(dir_ / "flooded") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(testkit::exists(dir_ / "flooded"));
  struct stat st {};
  ASSERT_EQ(::stat(c->logPath.c_str(), &st), 0);
  EXPECT_GE(st.st_size, 16000000);
}

// The program gets /dev/null, the log file twice, and none of our own
// descriptors (a kept listener would hold the daemon's port after it ends).
TEST_F(ChildTest, ProgramInheritsOnlyItsStdio) {
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);  // without close-on-exec
  auto c = make(script(dir_, "quiet", "exec sleep 30\n"));
  c->start();
  ASSERT_TRUE(rec_.waitFor("started pid"));
  const std::string fdDir = "/proc/" + std::to_string(c->info().value("pid", 0)) + "/fd";
  std::vector<std::string> fds;
  auto end = std::chrono::steady_clock::now() + 5s;
  do {  // until sh has become sleep
    std::this_thread::sleep_for(20ms);
    fds.clear();
    for (const auto& e : std::filesystem::directory_iterator(fdDir)) {
      fds.push_back(e.path().filename().string() + " " +
                    std::filesystem::read_symlink(e.path()).string());
    }
    std::sort(fds.begin(), fds.end());
  } while (fds.size() != 3 && std::chrono::steady_clock::now() < end);
  EXPECT_EQ(fds, (std::vector<std::string>{"0 /dev/null", "1 " + c->logPath, "2 " + c->logPath}));
  ::close(leak[0]);
  ::close(leak[1]);
}

TEST(ChildStub, ReportsItsError) {
  auto c = child::stub("kiwix-serve", "kiwix-serve binary not found");
  EXPECT_EQ(
      c->info().dump(),
      R"({"bin":"","error":"kiwix-serve binary not found","ready":false,"restarts":0,"running":false})");
  EXPECT_TRUE(c->ended());
  c->stop();  // nothing to stop; returns at once
}

}  // namespace
}  // namespace stash
