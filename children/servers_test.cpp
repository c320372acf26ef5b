// The library and model servers with scripts standing in for kiwix-serve and
// llama-server; the real programs are exercised in tests/children_e2e_test.

#include "children/servers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/manifest.h"
#include "core/testkit/testkit.h"

namespace stash {
namespace {

using namespace std::chrono_literals;

std::string runtimeDir(const testkit::TempDir& root) {
  return root / (std::string("runtime/") + kPlatform);
}

// The tests empty PATH for the daemon's lookups; the scripts set their own.
void writeScript(const std::string& path, const std::string& body, unsigned mode = 0755) {
  testkit::writeFile(path, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body);
  ::chmod(path.c_str(), mode);
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// PATH replaced for the test's duration.
class PathGuard {
 public:
  explicit PathGuard(const std::string& path) {
    if (const char* p = std::getenv("PATH"))
      old_ = p;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathGuard() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred())
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(FindRuntimeBinary, ShortestPathUnderPlatformFolderThenPath) {
  testkit::TempDir root, bin;
  writeScript(bin / "kiwix-serve", "exit 0\n");
  PathGuard path(bin.path());

  // Nothing under runtime/: found on PATH.
  EXPECT_EQ(findRuntimeBinary(root.path(), "kiwix-serve"), bin / "kiwix-serve");
  EXPECT_EQ(findRuntimeBinary(root.path(), "llama-server"), "");

  // A folder of that name does not count; the shorter of two paths wins.
  ASSERT_EQ(::mkdir((root / "runtime").c_str(), 0755), 0);
  testkit::writeFile(runtimeDir(root) + "/a/kiwix-serve/x", "");
  writeScript(runtimeDir(root) + "/old/kiwix-serve", "exit 0\n");
  writeScript(runtimeDir(root) + "/kiwix-serve", "exit 0\n", 0644);
  writeScript(root / "runtime/plan9-mips/kiwix-serve", "exit 0\n");
  std::string want = runtimeDir(root) + "/kiwix-serve";
  EXPECT_EQ(findRuntimeBinary(root.path(), "kiwix-serve"), want);
  // Copied without its execute bits: it gains them.
  EXPECT_EQ(modeOf(want), 0755u);
}

TEST(PrepareBinary, AddsExecuteOnlyWhenNoneIsSet) {
  testkit::TempDir dir;
  struct Case {
    unsigned before, after;
  };
  const Case cases[] = {{0644, 0755}, {0600, 0755}, {0700, 0700}, {0744, 0744}};
  for (const auto& c : cases) {
    std::string p = dir / "prog";
    testkit::writeFile(p, "x");
    ::chmod(p.c_str(), c.before);
    prepareBinary(p);
    EXPECT_EQ(modeOf(p), c.after) << std::oct << c.before;
  }
  prepareBinary(dir / "missing");  // ignored
}

class ServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_ = newKit(root_.path());
    emptyPath_ = std::make_unique<PathGuard>(nowhere_.path());
    opts_.timing.firstPause = 10ms;
    opts_.timing.pauseCap = 100ms;
    opts_.timing.quickExit = 300ms;
    opts_.timing.stopGrace = 1s;
    opts_.watchEvery = 1h;  // tests call restartKiwixIfChanged themselves
    servers_ = std::make_unique<childServers>(*kit_, opts_);
    kit_->hooks.kiwixStarted = [this] { kiwixStarts_++; };
  }
  void TearDown() override {
    servers_->stopChildren();
    servers_.reset();
  }
  void addZim(const std::string& name, std::string data = std::string(200, 'z')) {
    testkit::writeFile(root_ / ("library/" + name), data);
  }
  void kiwixScript(const std::string& body) {
    writeScript(runtimeDir(root_) + "/kiwix-serve", body);
  }
  std::vector<std::string> zimArgs() {
    auto c = kit_->kiwix.load();
    if (!c || c->args.size() < 6)
      return {};
    return {c->args.begin() + 6, c->args.end()};
  }

  testkit::TempDir root_, nowhere_;
  childrenOptions opts_;
  std::unique_ptr<PathGuard> emptyPath_;
  std::unique_ptr<Kit> kit_;
  std::unique_ptr<childServers> servers_;
  std::atomic<int> kiwixStarts_{0};
};

TEST_F(ServersTest, KiwixSettingsAndRestartOnChangedSet) {
  kiwixScript("exec sleep 30\n");
  servers_->startChildren({});
  EXPECT_EQ(kit_->kiwix.load(), nullptr);  // no ZIM files yet: nothing started

  addZim("b.zim");
  addZim("a.zim");
  addZim("notes.txt");
  servers_->restartKiwixIfChanged();
  auto first = kit_->kiwix.load();
  EXPECT_EQ(first->name, "kiwix-serve");
  EXPECT_EQ(first->bin, runtimeDir(root_) + "/kiwix-serve");
  EXPECT_EQ(first->args, (std::vector<std::string>{
                             "--port", "8724", "--address", "127.0.0.1", "--urlRootLocation",
                             "/kiwix", root_ / "library/a.zim", root_ / "library/b.zim"}));
  EXPECT_TRUE(first->cpuArgs.empty());
  EXPECT_EQ(first->dir, root_.path());
  EXPECT_EQ(first->logPath, root_ / "state/logs/kiwix-serve.log");
  EXPECT_EQ(first->health, "http://127.0.0.1:8724/kiwix/catalog/v2/root.xml");
  EXPECT_EQ(kiwixStarts_, 1);
  ASSERT_TRUE(eventually([&] { return first->info()["running"] == true; }));

  // Unchanged: left alone.
  servers_->restartKiwixIfChanged();
  EXPECT_EQ(kit_->kiwix.load(), first);

  // Concurrent calls after a change restart once.
  addZim("c.zim");
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&] { servers_->restartKiwixIfChanged(); });
  for (auto& t : ts)
    t.join();
  EXPECT_EQ(kiwixStarts_, 2);
  EXPECT_TRUE(first->ended());
  EXPECT_EQ(zimArgs().size(), 3u);
  EXPECT_EQ(zimArgs().back(), root_ / "library/c.zim");
}

TEST_F(ServersTest, MissingKiwixLeavesStub) {
  addZim("a.zim");
  setupChildren(*kit_);  // for the childrenInfo hook
  servers_->startChildren({});
  auto c = kit_->kiwix.load();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->bin, "");
  EXPECT_TRUE(c->args.empty());
  EXPECT_EQ(kiwixStarts_, 0);
  auto info = kit_->hooks.childrenInfo();
  EXPECT_EQ(
      info.dump(),
      R"({"kiwix":{"bin":"","error":"kiwix-serve binary not found","ready":false,"restarts":0,"running":false}})");
  // Found later: the next change check starts it.
  kiwixScript("exec sleep 30\n");
  servers_->restartKiwixIfChanged();
  EXPECT_NE(kit_->kiwix.load()->bin, "");
  EXPECT_EQ(kiwixStarts_, 1);
}

// A server that gave up on a ZIM still being copied starts again once the
// file is whole and has held still for a watch period.
TEST_F(ServersTest, GaveUpKiwixRecoversWhenFilesSettle) {
  // Like kiwix-serve: any unreadable (here: short) ZIM ends it at once.
  kiwixScript(
      R"sh(for f in "$@"; do case "$f" in *.zim) [ "$(wc -c < "$f")" -ge 100 ] || exit 1;; esac; done
exec sleep 30
)sh");
  addZim("a.zim", "short");
  opts_.watchEvery = 50ms;
  servers_ = std::make_unique<childServers>(*kit_, opts_);
  servers_->startChildren({});
  auto first = kit_->kiwix.load();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->waitEnded(10s));
  EXPECT_TRUE(first->gaveUp());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(kit_->kiwix.load(), first);  // unchanged files: no spinning

  addZim("a.zim", std::string(500, 'z'));
  ASSERT_TRUE(eventually([&] { return kit_->kiwix.load() != first; }));
  auto second = kit_->kiwix.load();
  ASSERT_TRUE(eventually([&] { return second->info()["running"] == true; }));
  std::this_thread::sleep_for(400ms);  // past the quick-exit threshold
  EXPECT_EQ(second->info()["restarts"], 0);
  EXPECT_EQ(kiwixStarts_, 2);
}

TEST_F(ServersTest, LlamaSettingsAndStub) {
  testkit::writeFile(root_ / "kit.json", R"({"name":"k","items":[
    {"id":"tiny-chat","kind":"model","role":"chat","dest":"models/tiny.gguf"}]})");
  servers_->startChildren({});
  EXPECT_EQ(kit_->llama.load(), nullptr);  // no model file yet

  testkit::writeFile(root_ / "models/tiny.gguf", "gguf");
  servers_->ensureLlama();
  auto stub = kit_->llama.load();
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->info().value("error", ""), "llama-server binary not found");

  // Another model server on PATH or under another name stays unused: only a
  // llama-server counts.
  writeScript(nowhere_ / "standin-model-server", "exec sleep 30\n");
  writeScript(runtimeDir(root_) + "/standin-model-server", "exec sleep 30\n");
  servers_->ensureLlama();
  auto again = kit_->llama.load();
  EXPECT_NE(again, stub);  // tried afresh, as a stub has no executable
  EXPECT_EQ(again->bin, "");
  EXPECT_EQ(again->info().value("error", ""), "llama-server binary not found");

  // Placed into the kit, it is taken at the next call.
  writeScript(runtimeDir(root_) + "/bin/llama-server", "exec sleep 30\n");
  servers_->ensureLlama();
  auto c = kit_->llama.load();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->bin, runtimeDir(root_) + "/bin/llama-server");
  EXPECT_EQ(c->args, (std::vector<std::string>{"-m", root_ / "models/tiny.gguf", "--port", "8725",
                                               "--host", "127.0.0.1", "--ctx-size", "8192",
                                               "--jinja", "--alias", "tiny-chat"}));
  EXPECT_EQ(c->cpuArgs, (std::vector<std::string>{"--device", "none"}));
  EXPECT_EQ(c->dir, runtimeDir(root_) + "/bin");
  EXPECT_EQ(c->logPath, root_ / "state/logs/llama-server.log");
  EXPECT_EQ(c->health, "http://127.0.0.1:8725/health");
  // Made once.
  servers_->ensureLlama();
  EXPECT_EQ(kit_->llama.load(), c);
}

// Outside startChildren ... stopChildren (--no-children, or after shutdown)
// nothing is started, whoever asks.
TEST_F(ServersTest, NothingStartsOutsideTheActivePeriod) {
  kiwixScript("exec sleep 30\n");
  testkit::writeFile(root_ / "kit.json", R"({"name":"k","items":[
    {"id":"m","kind":"model","role":"chat","dest":"m.gguf"}]})");
  testkit::writeFile(root_ / "m.gguf", "gguf");
  writeScript(runtimeDir(root_) + "/llama-server", "exec sleep 30\n");
  addZim("a.zim");
  servers_->restartKiwixIfChanged();
  servers_->ensureLlama();
  EXPECT_EQ(kit_->kiwix.load(), nullptr);
  EXPECT_EQ(kit_->llama.load(), nullptr);

  servers_->startChildren({});
  auto k = kit_->kiwix.load();
  auto l = kit_->llama.load();
  ASSERT_TRUE(k && l);
  servers_->stopChildren();
  EXPECT_TRUE(k->waitEnded(2s));  // a loop that had not started its process yet ends by itself
  EXPECT_TRUE(l->waitEnded(2s));
  addZim("b.zim");
  servers_->restartKiwixIfChanged();
  EXPECT_EQ(kit_->kiwix.load(), k);
}

TEST_F(ServersTest, HooksReportSupervisors) {
  setupChildren(*kit_);
  EXPECT_EQ(kit_->hooks.childrenInfo().dump(), "{}");
  EXPECT_FALSE(kit_->hooks.llamaReady());
  kit_->llama.store(child::stub("llama-server", "llama-server binary not found"));
  EXPECT_TRUE(kit_->hooks.childrenInfo().contains("llama"));
  EXPECT_FALSE(kit_->hooks.llamaReady());
  kit_->llama.store(nullptr);
}

}  // namespace
}  // namespace stash
