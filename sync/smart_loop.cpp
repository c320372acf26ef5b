// The smart-sync loop of the daemon and the /api/smartsync handler.

#include "core/base/log.h"
#include "core/base/tasks.h"
#include "core/online.h"
#include "core/respond.h"
#include "fetch/fetcher.h"
#include "sync/smart_sync.h"

namespace stash {

namespace {

// A cycle of the loop, when the settings enable it, the machine is online
// and no fetch is under way.
void loopCycle(Kit& kit, std::stop_token stop) {
  const Config cfg = loadConfig(kit);
  if (!cfg.smartSync || !cfg.smartSync->enabled || !online(kit))
    return;
  if (kit.fetcher && kit.fetcher->snapshot().running)
    return;
  smartOutcome got = smartSync(kit, stop, false);
  if (!got.status && !stop.stop_requested())
    logLine("smart sync: " + got.status.error().message);
}

}  // namespace

void smartSyncLoop(Kit& kit, std::stop_token stop, smartSchedule schedule) {
  using clock = std::chrono::steady_clock;
  const clock::time_point start = clock::now();
  const clock::time_point first = start + schedule.first;
  bool firstDone = false;
  long long ticks = 1;  // the next repeating tick is start + ticks × every
  for (;;) {
    clock::time_point next = start + ticks * schedule.every;
    if (!firstDone)
      next = std::min(next, first);
    if (!sleepUntil(stop, next))
      return;
    const clock::time_point now = clock::now();
    if (now >= first)
      firstDone = true;
    // Ticks missed during a long cycle fold into one, as a ticker drops them.
    while (start + ticks * schedule.every <= now)
      ticks++;
    loopCycle(kit, stop);
  }
}

void handleSmartSync(Kit& kit, http::Request& r, http::ResponseWriter& w) {
  // HEAD and OPTIONS pass the request guard without its origin test, so
  // they must not start a cycle: a page on another site could send them.
  if (r.method == "GET" || r.method == "HEAD") {
    writeJSON(w, 200, decisionsJSON(readSyncLog(kit)));
    return;
  }
  if (r.method == "OPTIONS") {
    httpError(w, 405, "GET or POST");
    return;
  }
  if (!isLoopback(r)) {
    httpError(w, 403, "sync can only be started from this computer");
    return;
  }
  smartOutcome got = smartSync(kit, r.stop, r.query("dry") == "1");
  if (!got.status) {
    json::Json body = json::Json::object();
    body["error"] = got.status.error().message;
    body["result"] = std::move(got.result);
    writeJSON(w, 500, body);
    return;
  }
  writeJSON(w, 200, got.result);
}

}  // namespace stash
