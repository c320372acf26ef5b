/*
 * Finds, starts, replaces and stops the two server children of a Kit, publishing each in its slot
 * there. setupChildren binds these operations to the Kit's hooks. startChildren opens the active
 * period, makes the children and leaves a watcher thread that compares the ZIM list and file
 * signatures; stopChildren closes that period before it stops anything. kiwixMu_ and llamaMu_ are
 * separate, so a slow library restart does not hold up ensureLlama.
 */
#include "children/servers.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "core/base/fs.h"
#include "core/base/httpc.h"
#include "core/base/log.h"
#include "core/base/process.h"
#include "core/base/strf.h"
#include "core/base/tasks.h"
#include "core/manifest.h"
#include "core/status.h"

namespace stash {

namespace {

namespace fs = std::filesystem;

// The first six kiwix-serve arguments; the ZIM list follows them.
constexpr size_t kKiwixFixedArgs = 6;

}  // namespace

std::string findRuntimeBinary(const std::string& root, const std::string& name) {
  std::string best;
  std::error_code ec;
  const fs::path base = fs::path(root) / "runtime" / kPlatform;
  // With a missing base folder ec is set at once, the loop is skipped and the PATH lookup decides.
  fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Kept apart from ec, so one unreadable entry is skipped without ending the walk.
    std::error_code e2;
    if (it->is_directory(e2) || e2)
      continue;
    if (it->path().filename() != name)
      continue;
    std::string p = it->path().string();
    if (best.empty() || p.size() < best.size())
      best = p;
  }
  if (!best.empty()) {
    prepareBinary(best);
    return best;
  }
  return proc::lookPath(name);
}

void prepareBinary(const std::string& path) {
#ifdef __APPLE__
  // Files copied from a download carry the quarantine attribute, which stops
  // them (and the libraries beside them) from running.
  proc::SpawnOptions probe;
  probe.argv = {"xattr", "-p", "com.apple.quarantine", path};
  probe.stdoutPath = probe.stderrPath = "/dev/null";
  // Reading the attribute succeeds only where it is set, so the recursive removal is not run for
  // other files.
  if (auto pid = proc::spawn(probe); pid && proc::wait(*pid) == 0) {
    proc::SpawnOptions lift;
    lift.argv = {"xattr", "-dr", "com.apple.quarantine", fsx::dirName(path)};
    lift.stdoutPath = lift.stderrPath = "/dev/null";
    if (auto p2 = proc::spawn(lift))
      proc::wait(*p2);
  }
#endif
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return;
  if ((st.st_mode & 0111) == 0)
    ::chmod(path.c_str(), (st.st_mode & 07777) | 0755);
}

childServers::childServers(Kit& kit, childrenOptions opts) : kit_(kit), opts_(std::move(opts)) {}

childServers::~childServers() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
}

void childServers::say(const std::string& line) const {
  logLine(line);
}

// A snapshot in the order of zims, which counts when two are compared. A file that stat cannot
// reach keeps size and time at 0, so its appearing later shows as a change.
std::vector<childServers::fileSig> childServers::signature(const std::vector<std::string>& zims) {
  std::vector<fileSig> out;
  for (const auto& z : zims) {
    struct stat st {};
    fileSig s{z};
    if (::stat(z.c_str(), &st) == 0) {
      s.size = st.st_size;
      s.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    }
    out.push_back(std::move(s));
  }
  return out;
}

void childServers::startKiwix() {
  std::lock_guard lock(kiwixMu_);
  startKiwixLocked();
}

// The caller holds kiwixMu_. active_ is not tested here; restartKiwixIfChanged does that before it
// calls.
void childServers::startKiwixLocked() {
  std::vector<std::string> zims = zimFiles(kit_);
  if (zims.empty()) {
    say("kiwix: no library/*.zim yet");
    return;
  }
  std::string bin = findRuntimeBinary(kit_.root, "kiwix-serve");
  if (bin.empty()) {
    say(strf("kiwix: kiwix-serve not found under runtime/%s/", kPlatform));
    kit_.kiwix.store(child::stub("kiwix-serve", "kiwix-serve binary not found"));
    return;
  }
  auto c = std::make_shared<child>();
  c->name = "kiwix-serve";
  c->bin = bin;
  // Exactly kKiwixFixedArgs entries must precede the ZIM paths, since restartKiwixIfChanged skips
  // that many to get the running list back.
  c->args = {"--port",    std::to_string(kKiwixPort), "--address",
             "127.0.0.1", "--urlRootLocation",        "/kiwix"};
  c->args.insert(c->args.end(), zims.begin(), zims.end());
  c->health = strf("http://127.0.0.1:%d/kiwix/catalog/v2/root.xml", kKiwixPort);
  c->logPath = kit_.root + "/state/logs/kiwix-serve.log";
  c->dir = kit_.root;
  c->timing = opts_.timing;
  c->client = kit_.httpc;
  // Taken before the start, so a file that changes while the server loads it differs from
  // kiwixSig_ later.
  kiwixSig_ = signature(zims);
  seenSig_ = kiwixSig_;
  c->start();
  kit_.kiwix.store(c);
  // Runs with kiwixMu_ held and the new child already in the slot; a hook that called startKiwix
  // or restartKiwixIfChanged on this thread would deadlock.
  if (kit_.hooks.kiwixStarted)
    kit_.hooks.kiwixStarted();
}

void childServers::restartKiwixIfChanged() {
  std::lock_guard lock(kiwixMu_);
  if (!active_)
    return;
  std::vector<std::string> zims = zimFiles(kit_);
  auto cur = kit_.kiwix.load();
  std::vector<std::string> current;
  // A stub has no arguments, so current stays empty, any ZIM file counts as a change and the
  // executable is looked up again.
  if (cur && cur->args.size() > kKiwixFixedArgs) {
    current.assign(cur->args.begin() + kKiwixFixedArgs, cur->args.end());
  }
  if (zims == current) {
    // Same names. A server that gave up on a file still being copied gets
    // another start once the files changed and then held still for a period.
    if (!cur || !cur->gaveUp())
      return;
    auto sig = signature(zims);
    // seenSig_ moves on at each such check, kiwixSig_ only at a start. If a ZIM has 5 bytes at the
    // start, then 300, 500 and 500 at later checks, the first two only update seenSig_ and the
    // third restarts.
    bool settled = sig == seenSig_;
    seenSig_ = sig;
    if (!settled || sig == kiwixSig_)
      return;
    say(strf("kiwix: library files changed (%zu zims); restarting", zims.size()));
  } else {
    say(strf("kiwix: library changed (%zu zims); restarting", zims.size()));
  }
  // The old server goes first because both use the same port.
  if (cur)
    cur->stop();
  startKiwixLocked();
}

void childServers::ensureLlama() {
  std::lock_guard lock(llamaMu_);
  if (!active_)
    return;
  // A stub has an empty bin, so it does not count as made and the lookup runs again.
  if (auto cur = kit_.llama.load(); cur && !cur->bin.empty())
    return;
  Manifest m = loadManifestOrEmpty(kit_);
  auto chat = m.chatModel(kit_.root);
  if (!chat.present) {
    say("llama: no chat model present yet");
    return;
  }
  // Only the kit's own (or PATH's) llama-server: a kit whose model server is
  // missing says so rather than answering with anything else.
  std::string bin = findRuntimeBinary(kit_.root, "llama-server");
  if (bin.empty()) {
    say(strf("llama: llama-server not found under runtime/%s/", kPlatform));
    kit_.llama.store(child::stub("llama-server", "llama-server binary not found"));
    return;
  }
  auto c = std::make_shared<child>();
  c->name = "llama-server";
  c->bin = bin;
  c->args = {"-m",      chat.path,   "--port",     std::to_string(kLlamaPort),
             "--host",  "127.0.0.1", "--ctx-size", "8192",
             "--jinja", "--alias",   chat.item.id};
  c->cpuArgs = {"--device", "none"};
  c->health = strf("http://127.0.0.1:%d/health", kLlamaPort);
  c->logPath = kit_.root + "/state/logs/llama-server.log";
  // Its libraries sit beside it.
  c->dir = fsx::dirName(fsx::absolutePath(bin));
  c->timing = opts_.timing;
  c->client = kit_.httpc;
  c->start();
  kit_.llama.store(c);
}

void childServers::startChildren(std::stop_token stop) {
  {
    std::scoped_lock lock(kiwixMu_, llamaMu_);
    active_ = true;
  }
  startKiwix();
  ensureLlama();
  std::lock_guard lock(stateMu_);
  watcher_ = std::jthread([this, stop](std::stop_token own) {
    // sleepFor takes one token, so a stop from either side is passed on to both. If stop has fired
    // already, its callback runs on construction.
    std::stop_source both;
    std::stop_callback a(stop, [&] { both.request_stop(); });
    std::stop_callback b(own, [&] { both.request_stop(); });
    while (sleepFor(both.get_token(), opts_.watchEvery))
      restartKiwixIfChanged();
  });
}

void childServers::stopChildren() {
  {
    // Getting both locks waits out a start in progress; later calls to ensureLlama and
    // restartKiwixIfChanged then find false.
    std::scoped_lock lock(kiwixMu_, llamaMu_);
    active_ = false;
  }
  {
    std::lock_guard lock(stateMu_);
    // Joined without kiwixMu_, which the watcher may need to finish its last check.
    if (watcher_.joinable()) {
      watcher_.request_stop();
      watcher_.join();
    }
  }
  {
    std::lock_guard lock(kiwixMu_);
    if (auto k = kit_.kiwix.load())
      k->stop();
  }
  std::lock_guard lock(llamaMu_);
  if (auto l = kit_.llama.load())
    l->stop();
}

void setupChildren(Kit& kit, childrenOptions opts) {
  // The hooks share ownership, so the object lives as long as one of them does; it keeps a
  // reference to kit, which must outlive it.
  auto servers = std::make_shared<childServers>(kit, std::move(opts));
  kit.hooks.startChildren = [servers](std::stop_token stop) { servers->startChildren(stop); };
  kit.hooks.stopChildren = [servers] { servers->stopChildren(); };
  kit.hooks.restartKiwixIfChanged = [servers] { servers->restartKiwixIfChanged(); };
  kit.hooks.ensureLlama = [servers](std::stop_token) { servers->ensureLlama(); };
  Kit* k = &kit;
  kit.hooks.childrenInfo = [k] {
    json::Json j = json::Json::object();
    if (auto c = k->kiwix.load())
      j["kiwix"] = c->info();
    if (auto c = k->llama.load())
      j["llama"] = c->info();
    return j;
  };
  kit.hooks.llamaReady = [k] {
    auto c = k->llama.load();
    return c && c->ready();
  };
}

}  // namespace stash
