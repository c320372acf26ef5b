#pragma once
// Climate normals of a place: the average daily high and low and the
// precipitation of each month over 1991-2020, and where frost occurs the
// typical last spring frost, first autumn frost and the frost-free season.
// Computed once per place from 30 years of daily model data and kept in
// state/places/ for good.

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/kit.h"

namespace stash::field {

struct monthNormal {
  long long month = 0;  // 1 to 12
  double tmax = 0;      // °C
  double tmin = 0;      // °C
  double precip = 0;    // mm per month
  static constexpr auto members = std::tuple{
      json::member("month", &monthNormal::month), json::member("tmax_c", &monthNormal::tmax),
      json::member("tmin_c", &monthNormal::tmin), json::member("precip_mm", &monthNormal::precip)};
};

inline constexpr const char* kClimateSource = "Open-Meteo climate API (EC_Earth3P_HR, 1991-2020)";

struct climatePlace {
  double lat = 0, lon = 0;  // the point it was computed for
  std::string fetched;      // RFC 3339, UTC
  std::string source;
  std::vector<monthNormal> monthly;  // 12 rows, January first
  std::string lastSpring;            // MM-DD, empty when frost is rare
  std::string firstFall;             // MM-DD
  long long frostFreeDays = 0;
  json::Raw extra;
  static constexpr auto members =
      std::tuple{json::member("lat", &climatePlace::lat),
                 json::member("lon", &climatePlace::lon),
                 json::member("fetched", &climatePlace::fetched),
                 json::member("source", &climatePlace::source),
                 json::member("monthly", &climatePlace::monthly),
                 json::member("last_spring_frost", &climatePlace::lastSpring, json::omitEmpty),
                 json::member("first_fall_frost", &climatePlace::firstFall, json::omitEmpty),
                 json::member("frost_free_days", &climatePlace::frostFreeDays, json::omitEmpty),
                 json::member("extra", &climatePlace::extra, json::omitEmpty)};
};

// The normals of (lat, lon): from its place file (one per 0.1-degree cell,
// "%.1f_%.1f.json", so a nearby point gets the first point's normals), else
// fetched from the climate API when online (30-second limit, cancelled by
// stop) and saved. Errors: offline without a place file; the transport's
// error; "climate api: <status line> <body>"; an answer that does not decode.
// A failed save is ignored.
Result<climatePlace> climate(Kit& kit, std::stop_token stop, double lat, double lon);

// The monthly normals and frost dates of daily series (one entry per date,
// null where a value is missing; dates that are not YYYY-MM-DD are passed
// over). lat decides the hemisphere. lat, lon, fetched and source stay empty.
climatePlace summarizeClimate(const std::vector<std::string>& dates,
                              const std::vector<std::optional<double>>& highs,
                              const std::vector<std::optional<double>>& lows, double lat,
                              const std::vector<std::optional<double>>& precip);

// The place file of a point: <root>/state/places/<lat>_<lon>.json.
std::string placeFile(const Kit& kit, double lat, double lon);

}  // namespace stash::field
