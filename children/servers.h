#pragma once
// The two outside servers the kit carries: kiwix-serve (the ZIM library) and
// llama-server (the chat model), each run by a child supervisor on a fixed
// loopback port, and the watcher that restarts the library server when the
// set of library/*.zim files changes.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "children/child.h"
#include "core/kit.h"

namespace stash {

// Fixed ports; they do not follow --port.
inline constexpr int kKiwixPort = 8724;
inline constexpr int kLlamaPort = 8725;

struct childrenOptions {
  childTiming timing;                           // of both supervisors
  std::chrono::milliseconds watchEvery{10000};  // library watcher period
};

// The executable to run for name: the entry of that name under
// <root>/runtime/<platform>/ with the shortest path (made runnable by
// prepareBinary), else the one found on PATH, else empty.
std::string findRuntimeBinary(const std::string& root, const std::string& name);

// Makes a found executable runnable: adds rwxr-xr-x when it has no execute
// bit at all (and lifts the download quarantine on macOS). Failures are
// ignored; a program that still cannot run fails at its start.
void prepareBinary(const std::string& path);

// The children of one Kit. Its operations are safe to call from any task;
// kiwix and llama in Kit are replaced through their slots.
class childServers {
 public:
  childServers(Kit& kit, childrenOptions opts);
  ~childServers();
  childServers(const childServers&) = delete;
  childServers& operator=(const childServers&) = delete;

  // Starts both servers and the library watcher, which calls
  // restartKiwixIfChanged every watchEvery until stop fires or stopChildren.
  void startChildren(std::stop_token stop);
  // Ends the watcher and stops both servers, one after the other (each may
  // take up to the stop grace). Nothing is started after it until the next
  // startChildren.
  void stopChildren();

  // Starts kiwix-serve on the current ZIM files, or leaves a stub when its
  // executable is missing; nothing without ZIM files. Holds kiwixMu.
  void startKiwix();
  // Restarts kiwix-serve when the ZIM list differs from the running one's,
  // or when the server gave up and its files have changed since and then held
  // still for one watch period (a ZIM that was still being copied). Holds
  // kiwixMu throughout, so concurrent calls restart once.
  void restartKiwixIfChanged();
  // Starts llama-server once a chat model file is present; a stub when no
  // executable is found (tried again on the next call). Serialised.
  void ensureLlama();

 private:
  struct fileSig {
    std::string path;
    long long size = 0;
    long long mtimeNs = 0;
    bool operator==(const fileSig&) const = default;
  };
  static std::vector<fileSig> signature(const std::vector<std::string>& zims);
  void startKiwixLocked();
  void say(const std::string& line) const;

  Kit& kit_;
  childrenOptions opts_;
  std::mutex kiwixMu_;  // the whole of startKiwix and restartKiwixIfChanged
  std::mutex llamaMu_;  // ensureLlama
  std::mutex stateMu_;  // watcher_
  // Between startChildren and stopChildren; written under both kiwixMu_ and
  // llamaMu_, read under either.
  bool active_ = false;
  std::jthread watcher_;
  std::vector<fileSig> kiwixSig_;  // the ZIM files as the current kiwix-serve found them
  std::vector<fileSig> seenSig_;   // as the previous call saw them
};

// Fills the children hooks of kit (startChildren, stopChildren, childrenInfo,
// llamaReady, restartKiwixIfChanged, ensureLlama) with one childServers.
void setupChildren(Kit& kit, childrenOptions opts = {});

}  // namespace stash
