#pragma once
// The local suggestion rules, used when the hub cannot suggest anything: map
// and terrain extracts around a place the base maps do not cover; the
// country profile, travel guide and translation packs abroad; library
// archives that match active weather alerts. All but the extracts come from
// the hub's item catalogue, kept for offline use by the feed cache.

#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/kit.h"
#include "core/manifest.h"
#include "sync/sync_context.h"

namespace stash {

// One proposal from the hub or the local rules.
struct suggestion {
  Item item;
  std::string reason;  // shown to the user
  double score = 0;    // carried, not used for ordering
  static constexpr auto members = std::tuple{
      json::member("item", &suggestion::item), json::member("reason", &suggestion::reason),
      json::member("score", &suggestion::score, json::omitEmpty)};
};

inline constexpr std::chrono::hours kCatalogFresh{24};
// The largest library archive an alert may bring in.
inline constexpr double kAlertZimMaxMb = 2000;

// The remote archives extracts around a place are cut from. For development
// and tests only, STASHD_PROTOMAPS_DAILY_BASE and STASHD_MAPTERHORN_BASE
// replace the folder part (the file names stay).
std::string protomapsDailySource();  // ".../{latest}.pmtiles"
std::string mapterhornSource();      // ".../planet.pmtiles"

// The hub's catalogue: item id → item, through the feed cache "catalog"
// (fresh for 24 hours) from the hub of the local manifest (the default hub
// when it names none). Empty when it cannot be had or does not decode.
std::map<std::string, Item> loadCatalog(Kit& kit, std::stop_token stop);

// The proposals of the rules for a context, in the order made. Never fails.
std::vector<suggestion> localRules(Kit& kit, std::stop_token stop, const syncContext& ctx);
// The same over a catalogue the caller already has.
std::vector<suggestion> localRules(const syncContext& ctx,
                                   const std::map<std::string, Item>& catalogue);

// "52.37, 4.90 (Netherlands)", or "52.37, 4.90" without a country. The
// context must have a location.
std::string placeLabel(const syncContext& ctx);

// The base-map or terrain extract of about 50 km around a point.
Item mapExtract(double lat, double lon, const std::string& label, bool terrain);

}  // namespace stash
