#pragma once
// Smart sync: the kit grows by itself. One cycle pulls the hosted manifest,
// describes the kit's situation, asks the hub which items to add (the local
// rules when the hub cannot answer), decides within a size budget and a
// free-space reserve what to fetch, records every decision in
// state/sync-log.json, appends the chosen items to kit.json and starts the
// fetcher. It runs every six hours when enabled, and on demand from
// /api/smartsync, optionally as a dry run that decides without changing the
// kit.

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/http.h"
#include "core/base/json.h"
#include "core/kit.h"
#include "core/manifest.h"
#include "core/settings.h"
#include "sync/rules.h"
#include "sync/sync_context.h"

namespace stash {

inline constexpr double kDefaultMaxMbPerSync = 500;
inline constexpr double kDefaultKeepFreeGb = 2;
inline constexpr size_t kSyncLogRows = 500;
inline constexpr size_t kSuggestLimit = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds kSuggestTimeout{20};

// One row of the sync log.
struct syncDecision {
  std::string at;  // RFC 3339, UTC
  std::string itemId;
  std::string title;
  std::string action;  // "fetch", "skip" or "note"
  std::string reason;
  double sizeMb = 0;
  std::string source;  // "hub" or "rules"
  static constexpr auto members =
      std::tuple{json::member("at", &syncDecision::at),
                 json::member("item_id", &syncDecision::itemId, json::omitEmpty),
                 json::member("title", &syncDecision::title, json::omitEmpty),
                 json::member("action", &syncDecision::action),
                 json::member("reason", &syncDecision::reason),
                 json::member("size_mb", &syncDecision::sizeMb, json::omitEmpty),
                 json::member("source", &syncDecision::source)};
};

// The smart-sync settings with their defaults applied: 500 MB per sync and
// 2 GB kept free when absent or 0 (negative values stay as they are).
struct smartLimits {
  double maxMbPerSync = kDefaultMaxMbPerSync;
  double keepFreeGb = kDefaultKeepFreeGb;
  bool metered = false;
};
smartLimits limitsOf(const SmartSyncConfig& s);

// What one cycle decided: a row per suggestion considered (or one note) and
// the items to add, in the order suggested.
struct decision {
  std::vector<syncDecision> rows;
  std::vector<Item> add;
};

// The decision step. The budget is max_mb_per_sync, lowered to free_mb less
// the reserve when the context knows the free space (it can go negative,
// and then everything is skipped). Suggestions without an id, already in
// the kit (or chosen earlier in this run) or for another platform get no
// row; one over the budget, or whose destinations would leave the kit, is
// skipped with the reason; a run without rows gets the note "nothing new to
// fetch".
decision decide(const std::string& root, const std::vector<suggestion>& suggestions,
                const std::string& source, const syncContext& ctx, const smartLimits& limits);

// The hub's suggestions for a context: POST <hub>/suggest with the context,
// 20-second deadline, at most 4 MiB of the answer read. Errors: the
// transport's, "hub suggest: <status line> <body, cut to 200 bytes>", or the
// answer's decoding error.
Result<std::vector<suggestion>> hubSuggest(Kit& kit, std::stop_token stop, const syncContext& ctx);

// Appends items to kit.json, keeping every member the manifest record does
// not know; the previous bytes go to state/kit.json.prev. kit.json is
// replaced by rename, so a reader (or a crash) sees the old or the new file.
// The caller holds the sync turn. Errors: reading or decoding kit.json, or
// writing it.
Status addItems(Kit& kit, const std::vector<Item>& items);

// Rows as a JSON list, [] when there are none.
json::Json decisionsJSON(const std::vector<syncDecision>& rows);

// The sync log, oldest first; none when missing or unreadable.
std::vector<syncDecision> readSyncLog(Kit& kit);
// Appends rows to the sync log, keeping the last 500. Best effort. The
// caller holds the sync turn, so no row is lost between read and write.
void appendSyncLog(Kit& kit, const std::vector<syncDecision>& rows);

// The result object of a cycle (keys sorted) and the error that ended it:
// only a failure to add the items, or the cancellation while waiting for
// the sync turn. Offline and metered runs are reported in "skipped".
struct smartOutcome {
  json::Json result;
  Status status;
};
// One cycle. Takes the sync turn for its whole length (its hub sync runs
// inside it), so cycles and hub syncs never overlap.
smartOutcome smartSync(Kit& kit, std::stop_token stop, bool dry);

// The background loop's timers: the first cycle after `first`, the next ones
// every `every` counted from the loop's start.
struct smartSchedule {
  std::chrono::milliseconds first = std::chrono::minutes(2);
  std::chrono::milliseconds every = std::chrono::hours(6);
};
// Runs cycles on the schedule until stop fires, each only when the settings
// enable smart sync, the machine is online and no fetch is running.
void smartSyncLoop(Kit& kit, std::stop_token stop, smartSchedule schedule = {});

// /api/smartsync: GET answers the sync log ([] when none); any other method,
// from this computer only, runs a cycle (dry run with ?dry=1): 200 with the
// result, or 500 {"error", "result"}.
void handleSmartSync(Kit& kit, http::Request& r, http::ResponseWriter& w);

}  // namespace stash
