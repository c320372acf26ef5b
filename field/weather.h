#pragma once
// The weather forecast: Open-Meteo's 7-day forecast, saved on the drive per
// place (state/weather.json, one entry per 0.01-degree cell) so the last
// forecast of a place can be shown offline, marked with its age.

#include <chrono>
#include <map>
#include <stop_token>
#include <string>

#include "core/base/error.h"
#include "core/base/http.h"
#include "core/base/json.h"
#include "core/kit.h"

namespace stash {
namespace httpc {
class Client;
}
}  // namespace stash

namespace stash::field {

inline constexpr auto kForecastFresh = std::chrono::minutes(30);
inline constexpr auto kForecastTimeout = std::chrono::seconds(15);
inline constexpr size_t kForecastBodyLimit = 4u << 20;

// One saved forecast.
struct weatherEntry {
  double lat = 0, lon = 0;  // as asked when it was fetched
  std::string fetched;      // RFC 3339, UTC
  json::Raw data;           // the forecast as received
  static constexpr auto members = std::tuple{
      json::member("lat", &weatherEntry::lat), json::member("lon", &weatherEntry::lon),
      json::member("fetched", &weatherEntry::fetched), json::member("data", &weatherEntry::data)};
};

// An answer and its HTTP status.
struct forecastAnswer {
  int status = 200;
  json::Json value;
};

// The forecast of a place, as the weather object: lat, lon, fetched,
// age_seconds, stale, source, forecast and, for a saved forecast shown
// instead of a fresh one, note. Without given coordinates the place is the
// home place of the settings, else the most recently fetched one.
//   200: a forecast younger than 30 minutes (no request), a fresh one, or a
//        saved one of any age when offline or when the fetch failed;
//   400: no coordinates, no home place and nothing saved;
//   502: online, the fetch failed and nothing is saved ({"error"});
//   503: offline and nothing saved ({"error", "lat", "lon"}).
// Every call holds the weather lock throughout, the fetch included (up to 15
// seconds), so a second call for the same place finds the first one's
// forecast. A hub sync calls it with the home place to refresh that
// forecast; a status of 200 means the place has a forecast on the drive.
forecastAnswer weather(Kit& kit, std::stop_token stop, bool given, double lat, double lon);

// The forecast body from Open-Meteo (15-second limit, at most 4 MiB read).
// Errors: the transport's; "open-meteo: invalid JSON"; "open-meteo: <status
// line> <body>" for any status but 200.
Result<std::string> fetchOpenMeteo(std::stop_token stop, httpc::Client& client, double lat,
                                   double lon);

// "%.2f,%.2f": forecasts are shared within a cell of about 1 km.
std::string weatherKey(double lat, double lon);

// The saved forecasts; empty when the file is missing or unreadable. Entries
// whose fetch time does not read are left out. The caller holds the weather
// lock when it means to write the cache back.
std::map<std::string, weatherEntry> loadWeatherCache(Kit& kit);
// Writes state/weather.json by tmp file and rename; failures are ignored.
void saveWeatherCache(Kit& kit, const std::map<std::string, weatherEntry>& cache);

// /api/weather?lat=&lon=: 400 "lat/lon out of range" for given coordinates
// outside the globe; otherwise the status and object of weather().
void handleWeather(Kit& kit, http::Request& r, http::ResponseWriter& w);

}  // namespace stash::field
