/*
 * Tests the forecast path from the query string to the saved file, with a fake service in place of
 * the real one. Each test builds its state from three parts: saved entries of a chosen age, the
 * online switch and the fake's reply. Counting the requests the fake has seen shows whether an
 * answer came from the cache or from a fetch. Tests that don't switch the kit online expect the
 * offline answers.
 */
#include "field/weather.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/base/timefmt.h"
#include "field/calendar.h"
#include "field/field_testing.h"

namespace stash::field {
namespace {

using namespace std::chrono;
using namespace testing;

constexpr const char* kForecast =
    R"({"latitude":52.366,"longitude":4.901,"timezone":"Europe/Amsterdam",
        "current_units":{"temperature_2m":"°C"},"current":{"time":"2024-06-21T12:00","temperature_2m":18.4,"weather_code":3},
        "daily":{"time":["2024-06-21"],"weather_code":[3],"temperature_2m_max":[19.2],"temperature_2m_min":[11.0]}})";

class Weather : public ::testing::Test {
 protected:
  FieldKit fk;
  FakeServices fakes;

  // The empty stop token means that no request made this way is cancelled.
  forecastAnswer ask(double lat, double lon, bool given = true) {
    return weather(*fk.kit, {}, given, lat, lon);
  }
  // A saved forecast for one place, fetched `ago` before now.
  void save(double lat, double lon, seconds ago) {
    // Loads the cache first so that repeated calls add places instead of replacing the file. An
    // age of 30 minutes or more makes the entry too old to be answered as fresh.
    std::map<std::string, weatherEntry> cache = loadWeatherCache(*fk.kit);
    weatherEntry e{lat, lon, formatRFC3339(system_clock::now() - ago, true), {}};
    // This marker differs from kForecast, so a test can tell a saved forecast from a fetched one.
    e.data = json::Raw{json::Json{{"saved", true}}};
    cache[weatherKey(lat, lon)] = e;
    saveWeatherCache(*fk.kit, cache);
  }
};

TEST_F(Weather, FetchedOnceAndSharedWithinACell) {
  fk.setOnline(true);
  fakes.on("/v1/forecast", reply(200, kForecast));
  forecastAnswer a = ask(52.3702, 4.8952);
  ASSERT_EQ(a.status, 200) << a.value.dump();
  EXPECT_EQ(a.value["stale"], false);
  EXPECT_EQ(a.value["age_seconds"], 0);
  // The source follows the base URL in use, here the fake's loopback address.
  EXPECT_EQ(a.value["source"], "127.0.0.1");
  EXPECT_EQ(a.value["forecast"]["current"]["temperature_2m"], 18.4);
  EXPECT_FALSE(a.value.contains("note"));
  Instant fetched;
  EXPECT_TRUE(parseRFC3339(a.value["fetched"].get<std::string>(), fetched));
  auto seen = fakes.seen("/v1/forecast");
  ASSERT_EQ(seen.size(), 1u);
  // The whole query is compared, which pins the sorted keys, the commas encoded as %2C and the
  // four decimals of the coordinates.
  EXPECT_EQ(seen[0].query,
            "current=temperature_2m%2Crelative_humidity_2m%2Capparent_temperature%2Cprecipitation"
            "%2Cweather_code%2Cwind_speed_10m%2Cwind_gusts_10m%2Cwind_direction_10m"
            "&daily=weather_code%2Ctemperature_2m_max%2Ctemperature_2m_min%2Cprecipitation_sum"
            "%2Cprecipitation_probability_max%2Cwind_speed_10m_max%2Cwind_gusts_10m_max%2Csunrise"
            "%2Csunset%2Cuv_index_max&forecast_days=7&hourly=temperature_2m%2Cprecipitation_"
            "probability%2Cprecipitation%2Cweather_code%2Cwind_speed_10m&latitude=52.3702"
            "&longitude=4.8952&timezone=auto");

  // Another point that rounds to the cell "52.37,4.90". The answer must repeat the first point's
  // coordinates, and the request count must stay at 1.
  forecastAnswer b = ask(52.3741, 4.8998);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.value["lat"], 52.3702);
  EXPECT_EQ(b.value["lon"], 4.8952);
  EXPECT_EQ(b.value["stale"], false);
  EXPECT_EQ(fakes.count("/v1/forecast"), 1);
  std::string file = fk.file("state/weather.json");
  // Checks the start of the file as written: one-space indentation, the cell as key, and the
  // coordinates unrounded.
  EXPECT_EQ(file.rfind("{\n \"52.37,4.90\": {\n  \"lat\": 52.3702,", 0), 0u) << file.substr(0, 60);
}

TEST_F(Weather, PlaceWhenNoneIsGiven) {
  EXPECT_EQ(ask(0, 0, false).status, 400);
  EXPECT_EQ(ask(0, 0, false).value["error"], "give lat and lon (or set a home place in settings)");
  save(10, 20, 2h);
  save(-5, 30, 1h);  // the latest
  forecastAnswer a = ask(0, 0, false);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.value["lat"], -5);
  // The home place must win over the most recent entry, which is still the one at -5,30.
  fk.config(R"({"home": {"lat": 10, "lon": 20}})");
  EXPECT_EQ(ask(0, 0, false).value["lat"], 10);
}

TEST_F(Weather, OfflineShowsTheSavedForecastWithItsAge) {
  save(52.37, 4.9, 1h);
  forecastAnswer a = ask(52.37, 4.9);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.value["stale"], true);
  EXPECT_EQ(a.value["note"], "offline: showing the last forecast saved on this drive");
  // At least 3600, not exactly, because the clock runs on between the save and the question.
  EXPECT_GE(a.value["age_seconds"].get<long long>(), 3600);
  EXPECT_EQ(a.value["forecast"]["saved"], true);

  forecastAnswer none = ask(1, 2);
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.value,
            json::Json::parse(
                R"({"error":"offline and no saved forecast for this place","lat":1,"lon":2})"));
  // Offline, neither the saved place nor the unknown one may cause a request.
  EXPECT_EQ(fakes.seen().size(), 0u);
}

TEST_F(Weather, FailedFetches) {
  fk.setOnline(true);
  // The blanks and the newline around the body check that the message quotes it trimmed.
  fakes.on("/v1/forecast", reply(429, "  {\"reason\":\"Too many requests\"}\n"));
  forecastAnswer a = ask(1, 2);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.value["error"],
            "open-meteo: 429 Too Many Requests {\"reason\":\"Too many requests\"}");

  // Two hours old, so a fetch is tried, yet the entry is there to fall back on.
  save(1, 2, 2h);
  std::string before = fk.file("state/weather.json");
  // Two kinds of failure with one outcome: an error status, and a status of 200 whose body is not
  // JSON. The file must stay the same to the byte after both.
  for (auto answer : {reply(500, "boom"), reply(200, "<html>login</html>", "text/html")}) {
    fakes.on("/v1/forecast", answer);
    forecastAnswer b = ask(1, 2);
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(b.value["stale"], true);
    EXPECT_EQ(b.value["forecast"]["saved"], true);
    std::string note = b.value["note"];
    EXPECT_EQ(note.rfind("could not reach Open-Meteo (open-meteo: ", 0), 0u) << note;
    EXPECT_TRUE(endsWith(note, "): showing the saved forecast")) << note;
    EXPECT_EQ(fk.file("state/weather.json"), before);
  }
  // Nothing is saved for 3,4, so the bare error comes back without the note's wording around it.
  fakes.on("/v1/forecast", reply(200, "{nope"));
  EXPECT_EQ(ask(3, 4).value["error"], "open-meteo: invalid JSON");
}

TEST_F(Weather, OneFetchForRequestsThatMeet) {
  fk.setOnline(true);
  fakes.on("/v1/forecast", [](http::Request&, http::ResponseWriter& w) {
    // The delay keeps the first fetch running long enough for the second request to arrive and
    // wait at the weather lock.
    std::this_thread::sleep_for(200ms);
    w.headers().set("Content-Type", "application/json");
    w.write(kForecast);
  });
  forecastAnswer a, b;
  {
    // Both points fall in the cell "7.00,8.00", so whichever thread comes second finds the other's
    // forecast. The threads join at the end of this block, before a and b are read.
    std::jthread t1([&] { a = ask(7, 8); }), t2([&] { b = ask(7.001, 8.001); });
  }
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(fakes.count("/v1/forecast"), 1);
}

TEST_F(Weather, Handler) {
  HandlerServer server(
      [this](http::Request& r, http::ResponseWriter& w) { handleWeather(*fk.kit, r, w); });
  auto r = server.get("/api/weather?lat=95&lon=0");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(parsed(r->body)["error"], "lat/lon out of range");
  fk.config(R"({"home": {"lat": 10, "lon": 20}})");
  save(10, 20, 1h);
  // Each query counts as no place given: text that is not a number, a missing lon, NaN, and no
  // values at all. The home place at latitude 10 answers instead.
  for (const char* q : {"lat=abc&lon=1", "lat=3", "lat=nan&lon=1", ""}) {
    r = server.get(std::string("/api/weather?") + q);
    EXPECT_EQ(r->status, 200) << q;
    EXPECT_EQ(parsed(r->body)["lat"], 10) << q;
  }
  // Negative values within range are accepted, so this gets past the 400 check and ends as offline
  // with nothing saved.
  r = server.get("/api/weather?lat=-1&lon=-2");
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->header("content-type"), "application/json; charset=utf-8");
}

}  // namespace
}  // namespace stash::field
