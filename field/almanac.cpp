/*
 * Answers almanac requests: handleAlmanac settles the place, the day and the zone offset, and
 * almanac turns them into one JSON object. The offset fixes the instants of midnight and noon. Sun
 * events, moonlight and the next phases are worked out from noon, moonrise and moonset from
 * midnight. Having no place or an unusable date ends in a 400 before almanac runs, while an
 * unusable offset merely counts as 0.
 */
#include "field/almanac.h"

#include <cmath>

#include "core/base/strf.h"
#include "core/respond.h"
#include "core/settings.h"
#include "field/astro.h"
#include "field/climate.h"
#include "field/feed.h"
#include "field/services.h"
#include "field/showers.h"

namespace stash::field {

namespace {

using namespace std::chrono;

double round3(double v) {
  return std::round(v * 1000) / 1000;
}

json::Json sunObject(Instant noon, double lat, double lon) {
  auto times = sunTimes(noon, lat, lon);
  jsonMap sun;
  for (const auto& [name, t] : times)
    sun[name] = formatInstant(t);
  auto rise = times.find("sunrise"), set = times.find("sunset");
  // sunTimes writes sunrise and sunset as a pair or not at all. When they are absent, the sun's
  // height at noon tells polar day from polar night.
  if (rise != times.end() && set != times.end()) {
    sun["day_length_minutes"] = duration_cast<minutes>(set->second - rise->second).count();
  } else if (sunAltitude(noon, lat, lon) > 0) {
    sun["polar"] = "sun up all day";
    sun["day_length_minutes"] = 1440;
  } else {
    sun["polar"] = "sun down all day";
    sun["day_length_minutes"] = 0;
  }
  return json::encode(sun);
}

json::Json moonObject(Instant midnight, Instant noon, double lat, double lon) {
  jsonMap moon;
  moonLight light = moonIllumination(noon);
  moon["illumination"] = json::encode(round3(light.fraction));
  moon["phase"] = json::encode(round3(light.phase));
  moon["phase_name"] = phaseName(light.phase);
  moonRiseSet rs = moonTimes(midnight, lat, lon);
  if (rs.rise)
    moon["moonrise"] = formatInstant(*rs.rise);
  if (rs.set)
    moon["moonset"] = formatInstant(*rs.set);
  if (rs.alwaysUp)
    moon["always_up"] = true;
  if (rs.alwaysDown)
    moon["always_down"] = true;
  moon["next_new"] = formatInstant(nextPhase(noon, 0));
  moon["next_full"] = formatInstant(nextPhase(noon, 0.5));
  return json::encode(moon);
}

}  // namespace

int boundedTzo(long long tzo) {
  // The range is tested before the cast, so a value too large for int is never narrowed. 1440 is
  // kept, 1441 becomes 0.
  return tzo < -kMaxTzo || tzo > kMaxTzo ? 0 : static_cast<int>(tzo);
}

json::Json almanac(Kit& kit, std::stop_token stop, const dateInstant& d, int tzo, bool withClimate,
                   double lat, double lon) {
  year_month_day day = d.date();
  // Midnight and noon of that day in the client's zone.
  Instant midnight = Instant{sys_days{day}} + minutes{boundedTzo(tzo)};
  Instant noon = midnight + hours{12};
  jsonMap out;
  out["sun"] = sunObject(noon, lat, lon);
  out["moon"] = moonObject(midnight, noon, lat, lon);
  jsonMap seasonTimes;
  for (const auto& [name, t] : seasons(static_cast<int>(day.year())))
    seasonTimes[name] = formatInstant(t);
  out["seasons"] = json::encode(seasonTimes);
  out["meteor_showers"] = showersFor(d);
  out["all_meteor_showers"] = json::encode(meteorShowers());
  out["lat"] = json::encode(lat);
  out["lon"] = json::encode(lon);
  out["date"] = formatDate(day);
  out["computed"] = "offline";
  if (withClimate) {
    if (auto c = climate(kit, stop, lat, lon))
      out["climate"] = json::encode(*c);
    else
      out["climate_error"] = c.error().message;
  }
  return json::encode(out);
}

std::optional<latLon> coords(Kit& kit, const http::Request& r) {
  latLon p;
  // NaN fails these comparisons, so it falls through to the home place like an out-of-range
  // number. The range applies to the query only.
  if (parseNumber(r.query("lat"), p.lat) && parseNumber(r.query("lon"), p.lon) && p.lat >= -90 &&
      p.lat <= 90 && p.lon >= -180 && p.lon <= 180)
    return p;
  Config cfg = loadConfig(kit);
  if (cfg.home)
    return latLon{cfg.home->lat, cfg.home->lon};
  return std::nullopt;
}

void handleAlmanac(Kit& kit, http::Request& r, http::ResponseWriter& w) {
  auto at = coords(kit, r);
  if (!at) {
    httpError(w, 400, "give lat and lon (or set a home place in settings)");
    return;
  }
  dateInstant d = localNow();
  if (std::string text = r.query("date"); !text.empty()) {
    auto day = parseDate(text);
    if (!day) {
      httpError(w, 400, "date must be YYYY-MM-DD");
      return;
    }
    // Must come before the conversion to Instant, which cannot hold years such as 9999.
    if (!almanacYear(*day)) {
      httpError(w, 400, strf("date must lie between the years %d and %d", kFirstYear, kLastYear));
      return;
    }
    // With a zero offset, d.date() gives back the very day that was asked for.
    d = dateInstant{Instant{sys_days{*day}}, seconds{0}};
  }
  long long tzo = 0;
  if (!parseInt(r.query("tzo"), tzo))
    tzo = 0;
  // Only the exact text "0" turns the climate off; a missing value leaves it on.
  bool withClimate = r.query("climate") != "0";
  writeJSON(w, 200, almanac(kit, r.stop, d, boundedTzo(tzo), withClimate, at->lat, at->lon));
}

}  // namespace stash::field
