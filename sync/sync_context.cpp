/*
 * Gathers what is known about the kit and its surroundings into one syncContext. buildSyncContext
 * fills in the platform, item ids, kit id and free space, then hands over to describePlace if a
 * location is known. There the country code from the place lookup decides both the languages and
 * whether weather alerts are requested, so the lookup has to run before them. Sources that give no
 * answer leave their fields unset instead of failing the whole build. Topics and search texts are
 * added last, and only as the settings allow.
 */
#include "sync/sync_context.h"

#include <time.h>

#include <cmath>
#include <limits>
#include <map>

#include "core/base/fs.h"
#include "core/manifest.h"
#include "field/feeds.h"
#include "maps/map_list.h"
#include "sync/activity.h"
#include "sync/hub_sync.h"

namespace stash {

namespace {

// Keys are two-letter uppercase codes and are matched exactly. The transparent std::less<> lets
// find() take a string_view without building a string.
const std::map<std::string, std::vector<std::string>, std::less<>>& languageTable() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table{
      {"US", {"en", "es"}}, {"CA", {"en", "fr"}}, {"MX", {"es"}},
      {"GB", {"en"}},       {"IE", {"en"}},       {"FR", {"fr"}},
      {"DE", {"de"}},       {"AT", {"de"}},       {"CH", {"de", "fr", "it"}},
      {"ES", {"es"}},       {"PT", {"pt"}},       {"BR", {"pt"}},
      {"IT", {"it"}},       {"NL", {"nl"}},       {"BE", {"nl", "fr"}},
      {"PL", {"pl"}},       {"CZ", {"cs"}},       {"SK", {"sk"}},
      {"HU", {"hu"}},       {"RO", {"ro"}},       {"BG", {"bg"}},
      {"GR", {"el"}},       {"TR", {"tr"}},       {"UA", {"uk"}},
      {"RU", {"ru"}},       {"SE", {"sv"}},       {"NO", {"nb"}},
      {"DK", {"da"}},       {"FI", {"fi"}},       {"EE", {"et"}},
      {"LV", {"lv"}},       {"LT", {"lt"}},       {"HR", {"hr"}},
      {"SI", {"sl"}},       {"RS", {"sr"}},       {"JP", {"ja"}},
      {"KR", {"ko"}},       {"CN", {"zh"}},       {"TW", {"zh"}},
      {"VN", {"vi"}},       {"TH", {"th"}},       {"ID", {"id"}},
      {"MY", {"ms"}},       {"PH", {"en", "tl"}}, {"IN", {"hi", "en"}},
      {"PK", {"ur", "en"}}, {"IR", {"fa"}},       {"IL", {"he"}},
      {"EG", {"ar"}},       {"MA", {"ar", "fr"}}, {"SA", {"ar"}},
      {"AE", {"ar"}},       {"AR", {"es"}},       {"CL", {"es"}},
      {"CO", {"es"}},       {"PE", {"es"}},       {"VE", {"es"}},
      {"AU", {"en"}},       {"NZ", {"en"}},       {"ZA", {"en", "af"}},
      {"KE", {"en", "sw"}}, {"TZ", {"sw", "en"}}, {"NG", {"en"}},
      {"ET", {"am"}},
  };
  return table;
}

// The text of a member when it is one, else "".
std::string textOf(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The place-dependent fields: season, country, languages, maps, alerts.
void describePlace(Kit& kit, std::stop_token stop, const field::location& loc, syncContext& ctx) {
  ctx.location = loc;
  ctx.season = season(std::chrono::system_clock::now(), loc.lat);

  // If the lookup gives no object, the country code stays as it was, and an unknown code then
  // means no languages and no alert request.
  json::Json p = field::place(kit, stop, loc.lat, loc.lon);
  if (p.is_object()) {
    ctx.country = textOf(p, "country");
    ctx.countryCode = textOf(p, "country_code");
  }
  ctx.languages = languagesByCountry(ctx.countryCode);

  // Infinity stands for "no base map found": with none, outsideMaps becomes true, while the finite
  // check below leaves distanceToMapsKm unset. Other layers don't count towards coverage.
  double nearest = std::numeric_limits<double>::infinity();
  for (const auto& m : listMaps(kit)) {
    if (m.layer == "basemap")
      nearest = std::min(nearest, bboxDistanceKm(m.bounds, loc.lat, loc.lon));
  }
  ctx.outsideMaps = nearest > kOutsideMapsKm;
  if (std::isfinite(nearest))
    ctx.distanceToMapsKm = std::round(nearest);

  // The alerts come from the US National Weather Service, so other countries skip the request.
  if (ctx.countryCode == "US") {
    json::Json a = field::nwsAlerts(kit, stop, "US", loc.lat, loc.lon);
    auto list = a.find("alerts");
    if (list != a.end() && list->is_array()) {
      for (const auto& alert : *list) {
        if (alert.is_object())
          ctx.alerts.push_back(textOf(alert, "event"));
      }
    }
  }
}

}  // namespace

// Returns a reference to static data, so it stays valid after the call; an unknown or empty code
// gets the shared empty list.
const std::vector<std::string>& languagesByCountry(std::string_view countryCode) {
  static const std::vector<std::string> none;
  const auto& table = languageTable();
  auto it = table.find(countryCode);
  return it == table.end() ? none : it->second;
}

// Works in whole calendar months of the machine's local time zone, not of the zone at the given
// latitude.
std::string season(std::chrono::system_clock::time_point t, double lat) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  int m = tm.tm_mon + 1;
  // South of the equator the month moves by half a year: January gives (1 + 5) % 12 + 1 = 7, which
  // is summer. Latitude 0 counts as north.
  if (lat < 0)
    m = (m + 5) % 12 + 1;
  if (m == 12 || m <= 2)
    return "winter";
  if (m <= 5)
    return "spring";
  if (m <= 8)
    return "summer";
  return "autumn";
}

// Bounds are west, south, east, north in degrees. The point is clamped into the box and measured
// to the clamped spot, so a point inside gives 0; for a box from 12 to 15 east, longitude 10
// clamps to 12. Bounds without exactly four numbers give infinity, so such a map never wins the
// minimum in describePlace.
double bboxDistanceKm(const std::vector<double>& b, double lat, double lon) {
  if (b.size() != 4)
    return std::numeric_limits<double>::infinity();
  const double west = b[0], south = b[1], east = b[2], north = b[3];
  const double cLat = std::max(south, std::min(north, lat));
  const double cLon = std::max(west, std::min(east, lon));
  return field::haversineKm(lat, lon, cLat, cLon);
}

// Decimal megabytes: 5,000,000,000 bytes give 5000. A failed query passes its error on.
Result<double> diskFreeMB(const std::string& path) {
  auto bytes = fsx::freeBytes(path);
  if (!bytes)
    return fail(bytes.error());
  return static_cast<double>(*bytes) / 1e6;
}

syncContext buildSyncContext(Kit& kit, std::stop_token stop, const SmartSyncConfig& settings) {
  syncContext ctx;
  ctx.platform = kPlatform;

  const Manifest m = loadManifestOrEmpty(kit);
  for (const auto& it : m.items)
    ctx.haveItems.push_back(it.id);
  if (auto id = syncConfOf(m).kitId)
    ctx.kitId = *id;

  // A failed disk query isn't fatal; freeMb just keeps its initial value.
  if (auto free = diskFreeMB(kit.root))
    ctx.freeMb = std::round(*free);

  if (auto loc = field::currentLocation(kit, stop, true))
    describePlace(kit, stop, *loc, ctx);

  // With both settings off the activity isn't read at all. Either one fills the topics, but the
  // search texts themselves need shareSearchText.
  if (settings.shareTopics || settings.shareSearchText) {
    const std::vector<activity> rows = recentActivity(kit);
    ctx.topics = topTopics(rows, kContextTopics);
    if (settings.shareSearchText) {
      // Walks from the last row backwards and stops at kContextSearches, so the rows at the end of
      // the list are the ones kept.
      for (auto it = rows.rbegin(); it != rows.rend() && ctx.searches.size() < kContextSearches;
           ++it)
        ctx.searches.push_back(it->text);
    }
  }
  return ctx;
}

}  // namespace stash
