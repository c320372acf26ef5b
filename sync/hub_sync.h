#pragma once
// Hub sync: pulls the hosted kit.json for the kit's kit_id, moves what
// removed and changed items had on disk into state/trash/<UTC time>/,
// replaces kit.json (keeping the previous one as state/kit.json.prev) and
// starts the fetcher on the new manifest.

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/http.h"
#include "core/base/json.h"
#include "core/kit.h"
#include "core/manifest.h"

namespace stash {

class syncTurn;

// The hosted hub API used when a kit names none (or names the retired one).
inline constexpr const char* kDefaultHub = "https://hub.fern-kit.org/api";
// Any hub address containing this is the retired API and means the default.
inline constexpr const char* kRetiredHub = "fern-kit.org/kit/api";

inline constexpr size_t kHubManifestLimit = 8 * 1024 * 1024;
inline constexpr std::chrono::seconds kHubTimeout{30};

// The inner form of the manifest's sync member.
struct syncConf {
  std::string hub;
  std::optional<std::string> kitId;  // absent or null: the kit is not bound
  static constexpr auto members =
      std::tuple{json::member("hub", &syncConf::hub), json::member("kit_id", &syncConf::kitId)};
};

// The hub base URL (the default one when unset or retired, without trailing
// "/") and the kit id. A sync member that does not decode gives the defaults.
syncConf syncConfOf(const Manifest& m);

// The result of a sync, also when it failed part way.
struct SyncReport {
  std::string hub;
  std::string kitId;
  bool pulled = false;               // the hub's kit.json passed every check
  std::vector<std::string> added;    // hub order
  std::vector<std::string> changed;  // hub order
  std::vector<std::string> removed;  // local order
  std::vector<std::string> trashed;  // paths relative to the kit root
  std::string weather;               // "refreshed" when the home forecast came
  std::string skipped;               // why nothing was pulled
  std::string fetchError;            // only when the caller waited for the fetch
  static constexpr auto members =
      std::tuple{json::member("hub", &SyncReport::hub),
                 json::member("kit_id", &SyncReport::kitId, json::omitEmpty),
                 json::member("pulled", &SyncReport::pulled),
                 json::member("added", &SyncReport::added, json::alwaysArray),
                 json::member("changed", &SyncReport::changed, json::alwaysArray),
                 json::member("removed", &SyncReport::removed, json::alwaysArray),
                 json::member("trashed", &SyncReport::trashed, json::alwaysArray),
                 json::member("weather", &SyncReport::weather, json::omitEmpty),
                 json::member("skipped", &SyncReport::skipped, json::omitEmpty),
                 json::member("fetch_error", &SyncReport::fetchError, json::omitEmpty)};
};

struct syncOutcome {
  SyncReport report;
  Status status;  // the error of the pull, with the report built so far
};

// One hub sync. Offline or unbound kits are not errors: the report says so
// in skipped. With wait the fetch of additions and changes runs to its end
// (stopped by stop) and its error lands in fetch_error; without, it runs in
// the background on a context of its own. Waits for the sync turn first.
syncOutcome syncNow(Kit& kit, std::stop_token stop, bool wait);
// The same inside a turn the caller holds (a smart-sync cycle).
syncOutcome syncNowInTurn(Kit& kit, const syncTurn& turn, std::stop_token stop, bool wait);

// Whether a list member was written at all: an absent list and an empty one
// differ when items are compared.
struct listsGiven {
  bool include = false;
  bool files = false;
};

// Whether the item must be fetched anew: url, dest, version, archive,
// include or files differ (an absent list and an empty list differ).
bool itemChanged(const Item& old, const Item& neu, listsGiven oldGiven = {},
                 listsGiven newGiven = {});

// Whether a synced item may not write to dest: kitDest refuses it (outside
// the kit, kit.json, or in state/), or it names the kit root itself. An
// empty dest writes nothing and passes.
bool unsafeDest(const std::string& root, const std::string& dest);

// The on-disk paths of an item: each file's dest, else its dest, else none.
std::vector<std::string> itemPaths(const Item& item);

// Moves root/path into state/trash/<stamp>/path, keeping its relative path
// (a name already taken there gets ".1", ".2", ... added). Returns the new
// place relative to the root, or "" when nothing was at path. Errors: the
// unsafe path, or the rename's.
Result<std::string> moveToTrash(Kit& kit, std::string_view path, std::string_view stamp);

// /api/sync: POST from this computer runs a sync without waiting for its
// fetch: 200 with the report, or 502 {"error", "report"}.
void handleSync(Kit& kit, http::Request& r, http::ResponseWriter& w);

}  // namespace stash
