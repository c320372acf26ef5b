#pragma once
// The smart-sync context: one record describing the kit's situation (where
// it is, the country and its languages, whether the base maps cover the
// place, the season, official alerts, what the user has been looking for,
// what the kit holds, its platform and its free disk space). It is sent to
// the hub with the request for suggestions, fed to the local rules and shown
// in the smart-sync result.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/kit.h"
#include "core/settings.h"
#include "field/location.h"

namespace stash {

// A place farther than this from every base map counts as outside the maps.
inline constexpr double kOutsideMapsKm = 10;
inline constexpr size_t kContextTopics = 12;
inline constexpr size_t kContextSearches = 20;

struct syncContext {
  std::optional<field::location> location;
  std::string country;
  std::string countryCode;
  std::vector<std::string> languages;
  bool outsideMaps = false;
  double distanceToMapsKm = 0;  // rounded; 0 when inside a map or without maps
  std::string season = "unknown";
  std::vector<std::string> alerts;    // NWS alert events (United States only)
  std::vector<std::string> topics;    // only when sharing topics or texts
  std::vector<std::string> searches;  // newest first, only when sharing texts
  std::string kitId;
  std::vector<std::string> haveItems;
  std::string platform;
  double freeMb = 0;  // decimal megabytes free on the kit's file system, rounded
  static constexpr auto members = std::tuple{
      json::member("location", &syncContext::location, json::omitEmpty),
      json::member("country", &syncContext::country, json::omitEmpty),
      json::member("country_code", &syncContext::countryCode, json::omitEmpty),
      json::member("languages", &syncContext::languages, json::omitEmpty),
      json::member("outside_maps", &syncContext::outsideMaps),
      json::member("distance_to_maps_km", &syncContext::distanceToMapsKm, json::omitEmpty),
      json::member("season", &syncContext::season),
      json::member("alerts", &syncContext::alerts, json::omitEmpty),
      json::member("topics", &syncContext::topics, json::omitEmpty),
      json::member("searches", &syncContext::searches, json::omitEmpty),
      json::member("kit_id", &syncContext::kitId, json::omitEmpty),
      json::member("have_items", &syncContext::haveItems, json::alwaysArray),
      json::member("platform", &syncContext::platform),
      json::member("free_mb", &syncContext::freeMb, json::omitEmpty)};
};

// Describes the kit now. Never fails: a source that fails (no location, no
// place name, no maps, no activity log, a failing disk query) leaves its
// fields empty. Of the settings it reads share_topics and share_search_text.
// Uses the network (location, place, alerts) only through the feed cache,
// which asks the online probe; each call takes only the lock of the part it
// reads.
syncContext buildSyncContext(Kit& kit, std::stop_token stop, const SmartSyncConfig& settings);

// "winter", "spring", "summer" or "autumn" at instant t (its month in local
// time) for a latitude; the southern hemisphere is six months on.
std::string season(std::chrono::system_clock::time_point t, double lat);

// Km from a point to a box [west, south, east, north]: 0 inside, else to its
// nearest edge or corner; infinity when bounds are not four numbers.
double bboxDistanceKm(const std::vector<double>& bounds, double lat, double lon);

// Megabytes (1,000,000 bytes) an unprivileged writer may still use on the
// file system holding path. Error: the failing query's.
Result<double> diskFreeMB(const std::string& path);

// The language codes of a two-letter country code; none for a country the
// table does not know.
const std::vector<std::string>& languagesByCountry(std::string_view countryCode);

}  // namespace stash
