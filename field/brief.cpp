/*
 * Gathers the parts of the brief into one map and answers the HTTP request for it. The place
 * lookup runs first, because its country code and name feed the alerts and the travel advisory.
 * The six parts then go through runEach and store their results in the shared map behind a mutex;
 * the almanac is added after them without the lock. handleBrief checks only the coordinates and
 * lets tzoPrefix make do with whatever offset text it gets.
 */
#include "field/brief.h"

#include <charconv>
#include <functional>
#include <mutex>
#include <vector>

#include "core/base/tasks.h"
#include "core/online.h"
#include "core/respond.h"
#include "field/almanac.h"
#include "field/feed.h"
#include "field/feeds.h"
#include "field/weather.h"

namespace stash::field {

namespace {

using namespace std::chrono;

// An absent member and one that is not a string both read as empty, so an unnamed place still
// passes through the country tests in brief.
std::string textMember(const json::Json& obj, const char* name) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

int tzoPrefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r' || text[i] == '\v' || text[i] == '\f'))
    i++;
  text.remove_prefix(i);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  long long v = 0;
  // from_chars skips no blanks and reports overflow through ec, so "- 5" and a twenty-digit number
  // both give 0.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p == text.data())
    return 0;
  return boundedTzo(negative ? -v : v);
}

json::Json brief(Kit& kit, std::stop_token stop, int tzo, double lat, double lon) {
  json::Json where = place(kit, stop, lat, lon);
  const std::string countryCode = textMember(where, "country_code");
  const std::string countryName = textMember(where, "country");
  jsonMap out;
  out["lat"] = json::encode(lat);
  out["lon"] = json::encode(lon);
  out["place"] = where;
  out["online"] = online(kit);
  out["generated"] = formatInstant(system_clock::now());

  std::mutex mu;
  // Callers work out the value before put takes the lock, so the parts wait for each other only
  // during the map insertion, not during a fetch.
  auto put = [&](const char* key, json::Json value) {
    std::lock_guard lock(mu);
    out[key] = std::move(value);
  };
  std::vector<std::function<void()>> parts = {
      [&] {
        forecastAnswer a = weather(kit, stop, true, lat, lon);
        if (a.status != 200)
          a.value["status"] = a.status;
        put("weather", std::move(a.value));
      },
      [&] { put("air_quality", airQuality(kit, stop, lat, lon)); },
      [&] { put("alerts", nwsAlerts(kit, stop, countryCode, lat, lon)); },
      [&] { put("quakes", quakes(kit, stop, lat, lon, kQuakeRadiusKm)); },
      [&] { put("space_weather", kpIndex(kit, stop)); },
      [&] {
        if (countryCode == "US")
          put("travel_advisory",
              json::Json{{"note",
                          "U.S. State Department advisories cover destinations outside the "
                          "United States"}});
        else
          put("travel_advisory", travelAdvisory(kit, stop, countryName));
      },
  };
  // The parts hold references to locals such as out and mu, and the almanac line below writes to
  // out unlocked, so every part must have ended when this returns.
  runEach(parts);

  out["almanac"] = almanac(kit, stop, localNow(), tzo, true, lat, lon);
  return json::encode(out);
}

void handleBrief(Kit& kit, http::Request& r, http::ResponseWriter& w) {
  auto at = coords(kit, r);
  if (!at) {
    httpError(w, 400, "give lat and lon (or set a home place in settings)");
    return;
  }
  writeJSON(w, 200, brief(kit, r.stop, tzoPrefix(r.query("tzo")), at->lat, at->lon));
}

}  // namespace stash::field
