/*
 * Drives handleAlmanac through a test server and checks the status, the error text and the JSON.
 * Expected instants come either from calling the astro functions with a midnight shifted by hand
 * or from a fixed string. Requests meant to succeed pass climate=0, except in the climate test, so
 * that they do not depend on the climate service.
 */
#include "field/almanac.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "field/astro.h"
#include "field/field_testing.h"

namespace stash::field {
namespace {

using namespace std::chrono;
using namespace testing;

class Almanac : public ::testing::Test {
 protected:
  // Declared before server and so destroyed after it, because the handler uses fk.kit for as long
  // as the server lives.
  FieldKit fk;
  HandlerServer server{
      [this](http::Request& r, http::ResponseWriter& w) { handleAlmanac(*fk.kit, r, w); }};

  json::Json get(const std::string& query, int want = 200) {
    auto r = server.get("/api/almanac?" + query);
    EXPECT_TRUE(r);
    // EXPECT_TRUE does not end the function, so this guard keeps a failed request from being
    // dereferenced below.
    if (!r)
      return {};
    EXPECT_EQ(r->status, want) << query << ": " << r->body;
    return parsed(r->body);
  }
};

TEST_F(Almanac, NeedsAPlaceAndAReadableDate) {
  // This test sets no home place, so a rejected coordinate has nothing to fall back on and gives a
  // 400.
  EXPECT_EQ(get("lat=52&lon=abc", 400)["error"],
            "give lat and lon (or set a home place in settings)");
  EXPECT_EQ(get("lat=91&lon=4", 400)["error"],
            "give lat and lon (or set a home place in settings)");
  for (const char* bad : {"2024-13-01", "2024-02-30", "2024-1-1", "tomorrow", "2024-01-01x"})
    EXPECT_EQ(get(std::string("lat=1&lon=2&date=") + bad, 400)["error"], "date must be YYYY-MM-DD")
        << bad;
  // Years the clock cannot hold are refused rather than wrapped around.
  auto far = get("lat=1&lon=2&date=9999-01-01", 400);
  EXPECT_NE(far["error"].get<std::string>().find("between the years"), std::string::npos);
}

TEST_F(Almanac, HomePlaceStandsInForBadCoordinates) {
  fk.config(R"({"home": {"lat": 61.2, "lon": -149.9, "name": "Anchorage"}})");
  // One bad or missing coordinate discards the pair: "lat=91&lon=4" must not mix the home latitude
  // with longitude 4.
  for (const char* q : {"lat=91&lon=4", "lon=4", "lat=NaN&lon=1", "lat=1&lon=inf", ""}) {
    auto a = get(std::string(q) + "&climate=0");
    EXPECT_EQ(a["lat"], 61.2) << q;
    EXPECT_EQ(a["lon"], -149.9) << q;
  }
  // %2B is an encoded plus sign; a bare plus in a query commonly stands for a space.
  EXPECT_EQ(get("lat=%2B10.5&lon=-20&climate=0")["lat"], 10.5);
}

TEST_F(Almanac, DayStartsInTheClientsZone) {
  const double lat = 52.37, lon = 4.89;
  auto utc = get("lat=52.37&lon=4.89&date=2024-06-21&climate=0");
  Instant midnight = Instant{sys_days{2024y / June / 21}};
  EXPECT_EQ(utc["date"], "2024-06-21");
  EXPECT_EQ(utc["sun"]["solar_noon"],
            formatInstant(sunTimes(midnight + 12h, lat, lon).at("solar_noon")));
  EXPECT_EQ(utc["moon"]["moonset"], formatInstant(*moonTimes(midnight, lat, lon).set));

  auto east = get("lat=52.37&lon=4.89&date=2024-06-21&tzo=-120&climate=0");
  // tzo=-120 starts the day two hours earlier, at 2024-06-20T22:00Z, so the moon search has to
  // start there too. The reported date stays the 21st.
  EXPECT_EQ(east["moon"]["moonset"], formatInstant(*moonTimes(midnight - 2h, lat, lon).set));
  EXPECT_EQ(east["sun"]["sunrise"], "2024-06-21T03:19:23.04Z");
  EXPECT_EQ(east["date"], "2024-06-21");

  // An offset that is no number, or no real zone, counts as UTC.
  for (const char* tzo : {"abc", "99999", "-1441", "1.5"})
    EXPECT_EQ(get(std::string("lat=52.37&lon=4.89&date=2024-06-21&climate=0&tzo=") + tzo)["moon"],
              utc["moon"])
        << tzo;
}

TEST_F(Almanac, ObjectShape) {
  auto a = get("lat=-33.87&lon=151.21&date=2024-03-20&climate=0");
  for (const char* key : {"sun", "moon", "seasons", "meteor_showers", "all_meteor_showers", "lat",
                          "lon", "date", "computed"})
    EXPECT_TRUE(a.contains(key)) << key;
  EXPECT_FALSE(a.contains("climate"));
  EXPECT_FALSE(a.contains("climate_error"));
  EXPECT_EQ(a["computed"], "offline");
  EXPECT_EQ(a["all_meteor_showers"].size(), 12u);
  EXPECT_EQ(a["all_meteor_showers"][0]["active"], "12-28..01-12");
  EXPECT_EQ(a["seasons"].size(), 4u);
  EXPECT_TRUE(a["sun"]["day_length_minutes"].is_number_integer());
  EXPECT_TRUE(a["moon"]["illumination"].is_number());
  // Every instant in UTC, without trailing zeros in the fraction.
  const re2::RE2 instant(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z)");
  for (const char* part : {"sun", "seasons"}) {
    for (const auto& [k, v] : a[part].items()) {
      // "polar" is a string but holds words, not an instant. The day length is a number and is
      // skipped by is_string.
      if (v.is_string() && k != "polar") {
        EXPECT_TRUE(re2::RE2::FullMatch(v.get<std::string>(), instant)) << k << " " << v;
      }
    }
  }
  for (const char* k : {"moonrise", "moonset", "next_new", "next_full"}) {
    // The moon can go a whole day without rising or without setting, so an absent key is no
    // failure.
    if (a["moon"].contains(k)) {
      EXPECT_TRUE(re2::RE2::FullMatch(a["moon"][k].get<std::string>(), instant)) << k;
    }
  }
}

TEST_F(Almanac, PolarDayAndNight) {
  // At 78.22° north the June sun stays above about 11.7° even at midnight, so it crosses none of
  // the thresholds, not even the 6° one.
  auto june = get("lat=78.22&lon=15.65&date=2024-06-21&climate=0")["sun"];
  EXPECT_EQ(june["polar"], "sun up all day");
  EXPECT_EQ(june["day_length_minutes"], 1440);
  EXPECT_FALSE(june.contains("sunrise"));
  EXPECT_FALSE(june.contains("nautical_dusk"));
  auto december = get("lat=78.22&lon=15.65&date=2024-12-21&climate=0")["sun"];
  EXPECT_EQ(december["polar"], "sun down all day");
  EXPECT_EQ(december["day_length_minutes"], 0);
  // The noon sun stands near -11.7° (90 - 78.22 - 23.44), above the -18° threshold but below the
  // one for sunrise.
  EXPECT_TRUE(december.contains("astronomical_dawn"));  // twilight at noon
}

TEST_F(Almanac, ClimateIsAttachedUnlessTurnedOff) {
  FakeServices fakes;
  fk.setOnline(true);
  fakes.on("/v1/climate", testing::reply(500, "down for maintenance"));
  get("lat=1&lon=2&climate=0");
  EXPECT_EQ(fakes.count("/v1/climate"), 0);
  // "yes" has no meaning of its own: whatever differs from "0" asks for the climate. The service's
  // 500 ends up in climate_error while the almanac itself still answers 200.
  auto a = get("lat=1&lon=2&climate=yes");
  EXPECT_EQ(fakes.count("/v1/climate"), 1);
  EXPECT_EQ(a["climate_error"], "climate api: 500 Internal Server Error down for maintenance");
  EXPECT_FALSE(a.contains("climate"));
}

TEST_F(Almanac, AbsurdHomePlaceStillAnswers) {
  fk.config(R"({"home": {"lat": 1e308, "lon": -1e308}})");
  // The home place is not range-checked, so these numbers reach the formulas. sunTimes writes
  // solar_noon before it tests any threshold, so the key is there at any latitude.
  auto a = get("climate=0&date=2024-01-01");
  EXPECT_EQ(a["lat"], 1e308);
  EXPECT_TRUE(a["sun"].contains("solar_noon"));
}

TEST_F(Almanac, TodayWithoutADate) {
  auto a = get("lat=1&lon=2&climate=0");
  EXPECT_EQ(a["date"], formatDate(localNow().date()));
}

}  // namespace
}  // namespace stash::field
