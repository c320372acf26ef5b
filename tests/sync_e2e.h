#pragma once
// Shared by the end-to-end tests of hub sync and smart sync: a manifest
// bound to the fake hub, and the built daemon serving a kit online through
// that hub.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/base/strf.h"
#include "core/testkit/testkit.h"
#include "sync/fake_hub.h"

namespace stash::synctest {

// kit.json bound to the hub under kitId, with the given items.
inline std::string kitJSON(const FakeHub& hub, const std::string& kitId, const std::string& items) {
  return strf(R"({
  "kit_version": 1,
  "name": "field kit",
  "sync": {"hub": "%s", "kit_id": "%s"},
  "items": [%s]
})",
              hub.base().c_str(), kitId.c_str(), items.c_str());
}

// The environment entry that makes the daemon count as online: its probe
// reaches the hub.
inline std::string probeEnv(const FakeHub& hub) {
  return strf("STASHD_PROBE_ADDRS=127.0.0.1:%d", hub.port());
}

// The daemon with its children off, on a free port, online through the hub.
struct Served {
  Served(const std::string& root, const FakeHub& hub, std::vector<std::string> env = {})
      : port(testkit::freePort()),
        daemon({"serve", "--root", root, "--port", std::to_string(port), "--no-children"},
               withProbe(hub, std::move(env))) {}
  std::optional<testkit::RawResponse> get(const std::string& target) {
    return testkit::httpRequest(port, "GET", target);
  }
  std::optional<testkit::RawResponse> post(const std::string& target,
                                           const std::string& body = "{}") {
    return testkit::httpRequest(port, "POST", target, {"Content-Type: application/json"}, body);
  }
  // Waits until no fetch run of this daemon is under way.
  bool fetchIdle(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return testkit::waitFor(
        [&] {
          auto p = get("/api/fetch");
          return p && p->body.find("\"running\":false") != std::string::npos;
        },
        limit);
  }

  int port;
  testkit::Daemon daemon;

 private:
  static std::vector<std::string> withProbe(const FakeHub& hub, std::vector<std::string> env) {
    env.push_back(probeEnv(hub));
    return env;
  }
};

}  // namespace stash::synctest
