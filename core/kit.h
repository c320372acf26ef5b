#pragma once
// Kit: the one object per process that every mode works on. It includes no
// subsystem header; subsystem state is held through forward-declared types,
// and the few calls core makes into later subsystems go through the seams in
// Kit::Hooks, which those subsystems fill in when they are set up.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/file_cache.h"
#include "core/base/json.h"

namespace stash {

namespace httpc {
class Client;
}
class Fetcher;
class child;
struct Catalogue;
struct archiveCache;
struct syncState;
struct Manifest;
struct Config;

inline constexpr int kDefaultPort = 8723;

// A fetch run's totals as the status record shows them.
struct FetchSummary {
  bool running = false;
  long long bytes = 0;
  long long total = 0;
};

// A shared_ptr that one task replaces while others read it. A lock, not
// std::atomic<std::shared_ptr>: libstdc++ 12's load() drops its internal spin
// lock with relaxed order, so its read of the pointer is not ordered before a
// concurrent store (ThreadSanitizer flags it). The replaced value is released
// after the lock, so no destructor runs under it.
template <class T>
class sharedSlot {
 public:
  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return p_;
  }
  void store(std::shared_ptr<T> p) {
    std::lock_guard lock(mu_);
    p_.swap(p);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

struct Kit {
  std::string root;
  int port = kDefaultPort;
  bool offlineChildren = true;  // mcp mode: start the children when no daemon answers

  std::shared_ptr<Fetcher> fetcher;
  std::shared_ptr<Catalogue> naut;         // library catalogue cache, with its own lock
  std::shared_ptr<archiveCache> archives;  // open map archives, with their own lock
  std::shared_ptr<syncState> syncs;        // the activity lock and the sync turn
  std::shared_ptr<httpc::Client> httpc;
  // The local model server's base URL when not the local provider's default
  // (tests point it at a fake server).
  std::string localModelURL;

  // Serialises every read and read-modify-write of state/config.json.
  std::mutex cfgMu;

  // kit.json and state/config.json, kept parsed while each stays the same
  // file (see fsx::parsedFile), so the hot paths need not parse them again.
  fsx::parsedFile<Manifest> manifestFile;
  fsx::parsedFile<Config> configFile;

  // Online cache. onlineMu is held through one probe so callers share it.
  std::mutex onlineMu;
  std::optional<std::chrono::steady_clock::time_point> onlineAt;  // unset: never probed
  bool onlineVal = false;
  bool forceOffline = false;  // STASHD_OFFLINE is exactly "1"
  // host:port pairs the probe connects to, in order.
  std::vector<std::string> probeTargets;
  std::chrono::milliseconds probeTimeout{1500};

  // The supervisors of the two child programs. They are replaced while other
  // tasks read them, so access goes through these slots.
  sharedSlot<child> kiwix;
  sharedSlot<child> llama;

  // Seams into subsystems that build on core. Unset hooks are skipped.
  struct Hooks {
    // status: the info records of the running supervisors ("kiwix", "llama").
    std::function<json::Json()> childrenInfo;
    // status: whether the model server is up and ready.
    std::function<bool()> llamaReady;
    // status: the totals of this process's fetch run, when one has started.
    std::function<std::optional<FetchSummary>()> fetchSummary;
    // serve: start and stop the child programs.
    std::function<void(std::stop_token)> startChildren;
    std::function<void()> stopChildren;
    // serve: the smart-sync loop, run on its own task until the token fires.
    std::function<void(std::stop_token)> smartSyncLoop;
    // After a fetch run inside the daemon: restart the library server when
    // the set of ZIM files changed, and start the model server when a chat
    // model arrived.
    std::function<void()> restartKiwixIfChanged;
    // Called each time the library server is (re)started: the library
    // catalogue cache must be emptied then.
    std::function<void()> kiwixStarted;
    std::function<void(std::stop_token)> ensureLlama;
    // search and ask: record a query ("search") or question ("ask") in the
    // activity log. Never fails the request.
    std::function<void(std::string_view kind, std::string_view text)> logActivity;
  } hooks;
};

// A Kit for root with the defaults: port 8723, a shared HTTP client, the
// online state unprobed, forceOffline from STASHD_OFFLINE, the probe targets
// from STASHD_PROBE_ADDRS when set (comma-separated host:port, for tests).
std::unique_ptr<Kit> newKit(const std::string& root);

}  // namespace stash
