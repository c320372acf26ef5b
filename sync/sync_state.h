#pragma once
// The sync subsystem's share of the Kit: the activity lock, the turn that
// hub syncs and smart-sync cycles take one at a time, and the seam to the
// weather forecast.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

#include "core/base/error.h"
#include "core/kit.h"

namespace stash {

struct syncState {
  // Serialises every read and write of state/activity.json.
  std::mutex activityMu;

  // The turn (see syncTurn). turnHeld is guarded by turnMu.
  std::mutex turnMu;
  std::condition_variable_any turnCv;
  bool turnHeld = false;

  // The home forecast refresh after a hub sync: fetches (or finds saved) the
  // forecast for a place and answers with the weather endpoint's status, 200
  // for a fresh or a saved forecast. Unset: no refresh is tried.
  std::function<int(std::stop_token, double lat, double lon)> forecast;
};

// Gives the kit its sync state, points the search and ask handlers'
// activity hook at the activity log and serve's smart-sync loop at ours.
void setupSync(Kit& kit);

// The kit's sync state, made on first use when setupSync was not called.
syncState& syncStateOf(Kit& kit);

// The right to change the manifest: one hub sync or smart-sync cycle at a
// time. The holder alone writes kit.json, kit.json.tmp, state/kit.json.prev,
// the trash and the sync log. Held in this process, and as an advisory lock
// on the kit root folder, so a `stashd sync` next to a running daemon waits
// its turn as well. A smart-sync cycle takes the turn once and runs its hub
// sync inside it. Released when the object goes.
class syncTurn {
 public:
  syncTurn(syncTurn&& other) noexcept;
  syncTurn& operator=(syncTurn&&) = delete;
  syncTurn(const syncTurn&) = delete;
  ~syncTurn();

 private:
  friend Result<syncTurn> takeSyncTurn(Kit& kit, std::stop_token stop);
  syncTurn(syncState* st, int fd) : st_(st), fd_(fd) {}
  syncState* st_;
  int fd_;  // the kit root folder, locked; -1 when it could not be opened
};

// Waits for the turn (first in this process, then for other processes on the
// same kit root). Fails with the cancellation when stop fires first.
Result<syncTurn> takeSyncTurn(Kit& kit, std::stop_token stop);

}  // namespace stash
