/*
 * Checks the feed operations end to end: each test gives a local fake service a canned body, calls
 * the operation with a kit of its own, and compares the JSON that comes back and, in places, the
 * query, headers and cache file. Since good answers are cached in the kit's directory, a test that
 * needs a second body for the same cache name has to take a new kit. Bodies of the wrong shape are
 * included, because the operations must then still return an object.
 */
#include "field/feeds.h"

#include <gtest/gtest.h>

#include "field/feed.h"
#include "field/field_testing.h"

namespace stash::field {
namespace {

using namespace testing;

// GoogleTest builds a new fixture for each test, so every test starts with an empty cache and its
// first call has to fetch.
class Feeds : public ::testing::Test {
 protected:
  // Without this the kit is offline, and calls would return without reaching the fakes.
  void SetUp() override { fk.setOnline(true); }
  FieldKit fk;
  FakeServices fakes;
};

TEST(Haversine, KnownDistances) {
  // One degree of a great circle: 2π · 6371 / 360 = 111.19 km.
  EXPECT_NEAR(haversineKm(0, 0, 0, 1), 111.19, 0.01);
  EXPECT_NEAR(haversineKm(52.3702, 4.8952, 51.5074, -0.1278), 357.5, 0.5);  // Amsterdam-London
  // The longitudes differ by -359 degrees as plain numbers; the short way round is 1 degree, so
  // the result must equal the first case and not some 39,900 km.
  EXPECT_NEAR(haversineKm(0, 179.5, 0, -179.5), 111.19, 0.01);              // over the date line
  EXPECT_EQ(haversineKm(10, 20, 10, 20), 0);
}

TEST_F(Feeds, AirQualityCurrentAndUnits) {
  fakes.on("/v1/air-quality", reply(200, R"({"latitude":52.38,"longitude":4.9,
      "current_units":{"time":"iso8601","us_aqi":"USAQI","pm2_5":"μg/m³"},
      "current":{"time":"2024-06-21T12:00","interval":3600,"us_aqi":42,"pm2_5":7.1},
      "hourly":{"time":["2024-06-21T00:00"],"us_aqi":[40],"pm2_5":[6.5]}})"));
  json::Json a = airQuality(*fk.kit, {}, 52.3702, 4.8952);
  EXPECT_EQ(a["current"]["us_aqi"], 42);
  EXPECT_EQ(a["units"]["pm2_5"], "μg/m³");
  EXPECT_EQ(a["stale"], false);
  // The request asks for hourly values and the answer holds them, but they are not passed on.
  EXPECT_FALSE(a.contains("hourly"));
  auto seen = fakes.seen("/v1/air-quality");
  ASSERT_EQ(seen.size(), 1u);
  // %2C is an encoded comma, and the parameters are in order of their names. The request carries
  // three decimals, the cache file below only two, so nearby points share a file.
  EXPECT_EQ(seen[0].query,
            "current=us_aqi%2Ceuropean_aqi%2Cpm2_5%2Cpm10%2Cozone%2Cuv_index&forecast_days=2"
            "&hourly=us_aqi%2Cpm2_5&latitude=52.370&longitude=4.895&timezone=auto");
  EXPECT_TRUE(testkit::exists(fk.dir / "state/feeds/airquality_52.37_4.90.json"));

  // Without "current" the object is its head alone.
  FieldKit other;
  other.setOnline(true);
  fakes.on("/v1/air-quality", reply(200, R"({"error":true,"reason":"no data"})"));
  a = airQuality(*other.kit, {}, 1, 2);
  EXPECT_FALSE(a.contains("current"));
  EXPECT_FALSE(a.contains("units"));
  // The service reports an error inside its body, but with status 200 and valid JSON, which feed()
  // takes as a good answer.
  EXPECT_EQ(a["stale"], false);
}

TEST_F(Feeds, NwsAlertsInTheUnitedStatesOnly) {
  // 100 characters more than the 1200 that a description keeps, so the cut and the dots show up
  // below.
  std::string longText(1300, 'd');
  fakes.on("/alerts/active",
           reply(200, R"({"type":"FeatureCollection","features":[{"id":"x","type":"Feature",
      "geometry":null,"properties":{"@id":"x","areaDesc":"Kings, NY","sent":"2024-06-21T10:00:00-04:00",
      "effective":"2024-06-21T10:00:00-04:00","expires":"2024-06-21T20:00:00-04:00","severity":"Moderate",
      "urgency":"Expected","EVENT":"Heat Advisory","headline":"Heat Advisory until 8 PM",
      "description":")" + longText +
                          R"(","instruction":"Drink water."}}],"title":"Current watches"})"));
  json::Json a = nwsAlerts(*fk.kit, {}, "US", 40.7128, -74.006);
  ASSERT_EQ(a["alerts"].size(), 1u);
  json::Json alert = a["alerts"][0];
  EXPECT_EQ(alert["event"], "Heat Advisory");  // member names match without regard to case
  EXPECT_EQ(alert["area"], "Kings, NY");
  EXPECT_EQ(alert["instruction"], "Drink water.");
  EXPECT_EQ(alert["description"], std::string(1200, 'd') + "...");
  auto seen = fakes.seen("/alerts/active");
  ASSERT_EQ(seen.size(), 1u);
  // The point goes out with four decimals and a plain comma: -74.006 is padded to -74.0060.
  EXPECT_EQ(seen[0].query, "point=40.7128,-74.0060");
  // Shows that the operation's own Accept replaced the "application/json" that feed() sets.
  EXPECT_EQ(seen[0].headers.get("Accept"), "application/geo+json");

  // An empty country code (the place could not be named) still asks.
  nwsAlerts(*fk.kit, {}, "", -33.8688, 151.2093);
  EXPECT_TRUE(testkit::exists(fk.dir / "state/feeds/nws_-33.87_151.21.json"));

  // Another country is answered without a fetch, so the request count below stays at 2: one for
  // "US" and one for the empty code. With no feed result to take a URL from, the source is the
  // bare host of the service.
  json::Json ca = nwsAlerts(*fk.kit, {}, "CA", 45.42, -75.69);
  EXPECT_EQ(ca["note"], "NWS alerts cover the United States only");
  EXPECT_EQ(ca["alerts"], json::Json::array());
  EXPECT_EQ(ca["source"], "127.0.0.1");
  EXPECT_EQ(fakes.count("/alerts/active"), 2);

  // Valid JSON in the wrong shape: feed() accepts and saves it, the alerts cannot be decoded from
  // it, and the list must come out empty instead of missing.
  fakes.on("/alerts/active", reply(200, R"({"features": "none"})"));
  FieldKit other;
  other.setOnline(true);
  EXPECT_EQ(nwsAlerts(*other.kit, {}, "US", 1, 2)["alerts"], json::Json::array());
}

TEST_F(Feeds, QuakesWithinTheRadiusNearestFirst) {
  // Points due north of (0, 0): 1 degree of latitude is 111.19 km.
  double atRadius = 500 / 111.19492664455873;
  // Listed farthest first, so the order of the result proves the sorting. "far" lies 6 degrees
  // north, about 667 km, and is out; "edge" is placed at 500 km; the last one has a single
  // coordinate and must be skipped without spoiling the others.
  std::string features = R"([
    {"type":"Feature","properties":{"mag":4.5,"place":"far","time":1718960000000,"url":"u1",
      "tsunami":0,"alert":null},"geometry":{"type":"Point","coordinates":[0,6,10]}},
    {"type":"Feature","properties":{"mag":3.1,"place":"edge","time":1718960000000,"url":"u2",
      "tsunami":1,"alert":"green"},"geometry":{"type":"Point","coordinates":[0,)" +
                         std::to_string(atRadius) + R"(]}},
    {"type":"Feature","properties":{"mag":null,"place":"near","time":1718961234567,"url":"u3",
      "tsunami":0,"alert":null},"geometry":{"type":"Point","coordinates":[0.1,0.5,2.5]}},
    {"type":"Feature","properties":{"mag":5,"place":"no place"},"geometry":{"coordinates":[1]}}])";
  fakes.on("/earthquakes/feed/v1.0/summary/2.5_day.geojson",
           reply(200, R"({"type":"FeatureCollection","metadata":{"count":4},"features":)" +
                          features + "}"));
  json::Json q = quakes(*fk.kit, {}, 0, 0, 500);
  EXPECT_EQ(q["radius_km"], 500);
  ASSERT_EQ(q["quakes"].size(), 2u) << q.dump();
  json::Json near = q["quakes"][0], edge = q["quakes"][1];
  EXPECT_EQ(near["place"], "near");
  EXPECT_TRUE(near["mag"].is_null());
  // 0.5 degrees north and 0.1 east make about 0.51 degrees, or 56.7 km, rounded to 57.
  EXPECT_EQ(near["distance_km"], 57);
  EXPECT_EQ(near["depth_km"], 2.5);
  // The last three digits of 1718961234567 are milliseconds and must survive as .567.
  EXPECT_EQ(near["time"], "2024-06-21T09:13:54.567Z");
  EXPECT_EQ(near["tsunami"], false);
  // A null alert is left out, not written as null.
  EXPECT_FALSE(near.contains("alert"));
  EXPECT_EQ(edge["place"], "edge");
  // Also shows that the radius is inclusive as far as rounding allows: the latitude is printed
  // with six decimals, 4.496608, which lands just inside 500 km.
  EXPECT_EQ(edge["distance_km"], 500);
  EXPECT_EQ(edge["tsunami"], true);
  EXPECT_EQ(edge["alert"], "green");
  // Its geometry has two coordinates only, so there is no depth to report.
  EXPECT_FALSE(edge.contains("depth_km"));
}

TEST_F(Feeds, KpIndexInBothTableForms) {
  struct Case {
    const char* body;
    json::Json kp, time;
    const char* radio;  // nullptr: none
  };
  // The first case has two rows and expects the values of the last. The cases with 7, 5 and 4 sit
  // exactly on the limits of the radio texts. In the older table "1.67" is text and gets no radio
  // line, while 3.33 as a number does.
  const Case cases[] = {
      {R"([{"time_tag":"2024-06-21T00:00:00","Kp":2.33,"a_running":9},
           {"time_tag":"2024-06-21T03:00:00","Kp":5.0,"a_running":48}])",
       5, "2024-06-21T03:00:00", "geomagnetic storm: HF radio degraded at high latitudes"},
      {R"([{"time_tag":"t","Kp":7}])", 7, "t",
       "severe geomagnetic storm: HF radio blackouts likely"},
      {R"([{"time_tag":"t","Kp":4}])", 4, "t", "unsettled: some HF fading possible"},
      {R"([{"time_tag":"t","kp":9}])", nullptr, "t", nullptr},  // the name must match exactly
      {R"([["time_tag","Kp","a_running","station_count"],
           ["2024-06-21 00:00:00.000","1.67","7","8"]])",
       "1.67", "2024-06-21 00:00:00.000", nullptr},
      {R"([["time_tag","Kp"],["t",3.33]])", 3.33, "t", "quiet: normal HF conditions"},
  };
  for (const auto& c : cases) {
    // A kit per case is needed: the cache name is the same each time, and a shared kit would serve
    // the first body for the next hour.
    FieldKit kit;
    kit.setOnline(true);
    fakes.on("/products/noaa-planetary-k-index.json", reply(200, c.body));
    json::Json k = kpIndex(*kit.kit, {});
    EXPECT_EQ(k["kp"], c.kp) << c.body;
    EXPECT_EQ(k["time"], c.time) << c.body;
    if (c.radio)
      EXPECT_EQ(k["radio"], c.radio) << c.body;
    else
      EXPECT_FALSE(k.contains("radio")) << c.body;
  }
  FieldKit kit;
  kit.setOnline(true);
  // A table needs a row below its header, so this one gives no kp, although the fetch itself was
  // good.
  fakes.on("/products/noaa-planetary-k-index.json", reply(200, R"([["only a header"]])"));
  json::Json k = kpIndex(*kit.kit, {});
  EXPECT_FALSE(k.contains("kp"));
  EXPECT_EQ(k["stale"], false);
}

TEST_F(Feeds, PlaceNames) {
  struct Case {
    const char* body;
    json::Json want;
  };
  // The city wins over the locality, an empty city gives way to it, and with neither the key is
  // missing while the empty region stays. The last two have an empty country code and a number in
  // its place, and both must give an empty object.
  const Case cases[] = {
      {R"({"latitude":52.37,"countryName":"Kingdom of the Netherlands","countryCode":"NL",
          "principalSubdivision":"North Holland","city":"Amsterdam","locality":"Centrum"})",
       {{"country", "Kingdom of the Netherlands"},
        {"country_code", "NL"},
        {"locality", "Amsterdam"},
        {"region", "North Holland"}}},
      {R"({"countryName":"Canada","countryCode":"CA","principalSubdivision":"Nunavut",
          "city":"","locality":"Qikiqtaaluk"})",
       {{"country", "Canada"},
        {"country_code", "CA"},
        {"locality", "Qikiqtaaluk"},
        {"region", "Nunavut"}}},
      {R"({"countryName":"Chile","countryCode":"CL","principalSubdivision":""})",
       {{"country", "Chile"}, {"country_code", "CL"}, {"region", ""}}},
      {R"({"countryName":"","countryCode":"","locality":"Pacific Ocean"})", json::Json::object()},
      {R"({"countryCode": 31})", json::Json::object()},
  };
  for (const auto& c : cases) {
    // All cases ask for the same cell, which stays fresh for a year, so each needs its own cache.
    FieldKit kit;
    kit.setOnline(true);
    fakes.on("/data/reverse-geocode-client", reply(200, c.body));
    EXPECT_EQ(place(*kit.kit, {}, 52.3702, 4.8952), c.want) << c.body;
  }
  // 4.8952 is sent as 4.90, the same rounding as in the cache name.
  EXPECT_EQ(fakes.seen("/data/reverse-geocode-client")[0].query,
            "latitude=52.37&localityLanguage=en&longitude=4.90");
  // Offline with nothing saved: no name.
  FieldKit offline;
  // Unlike the other operations, place() shows no sign of being offline: the object is simply
  // empty.
  EXPECT_EQ(place(*offline.kit, {}, 1, 2), json::Json::object());
}

TEST_F(Feeds, TravelAdvisoryByCountryName) {
  // 1600 letters between tags: the tags go first, then the text is cut to 1500.
  std::string longSummary = "<p>" + std::string(1600, 's') + "</p>";
  fakes.on("/api/TravelAdvisories", reply(200, R"([
    {"Title":"Canada - Level 1: Exercise Normal Precautions","Link":"https://travel.example/ca",
     "Category":["CA"],"Summary":"<p>Exercise <b>normal</b> precautions &amp; enjoy.</p>",
     "id":"1","Published":"2023-01-01T00:00:00-05:00","Updated":"2024-05-01T00:00:00-04:00"},
    {"Title":"Turkey - Level 2: Exercise Increased Caution","Link":"https://travel.example/tr",
     "Summary":"<p>Terrorism.</p>","Updated":"2024-04-01"},
    {"Title":"The Bahamas - Level 2: Exercise Increased Caution","Link":"https://travel.example/bs",
     "Summary":")" + longSummary + R"(","Updated":"2024-03-01"},
    {"title":"Antarctica Travel Information","link":"https://travel.example/aq","summary":"cold"}])"));
  struct Case {
    const char* country;
    const char* title;  // nullptr: none found
    const char* level;  // nullptr: no level
  };
  // "canada" tests the comparison without case, "Türkiye" the alias table, "Bahamas" the dropped
  // "The". The Antarctica title has neither dash nor level, so all of it is the name and no level
  // is expected.
  const Case cases[] = {
      {"Canada", "Canada - Level 1: Exercise Normal Precautions", "1"},
      {"canada", "Canada - Level 1: Exercise Normal Precautions", "1"},
      {"Türkiye", "Turkey - Level 2: Exercise Increased Caution", "2"},
      {"Bahamas", "The Bahamas - Level 2: Exercise Increased Caution", "2"},
      {"Antarctica Travel Information", "Antarctica Travel Information", nullptr},
      {"Narnia", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // The kit is shared on purpose here, as the request count further down depends on it.
    json::Json a = travelAdvisory(*fk.kit, {}, c.country);
    EXPECT_EQ(a["note"], "U.S. State Department advisories, written for U.S. citizens");
    if (!c.title) {
      EXPECT_EQ(a["none"], std::string("no advisory found for ") + c.country);
      EXPECT_FALSE(a.contains("title"));
      continue;
    }
    EXPECT_EQ(a["title"], c.title) << c.country;
    if (c.level)
      EXPECT_EQ(a["level"], c.level) << c.country;
    else
      EXPECT_FALSE(a.contains("level")) << c.country;
  }
  json::Json ca = travelAdvisory(*fk.kit, {}, "Canada");
  EXPECT_EQ(ca["summary"], "Exercise normal precautions & enjoy.");
  EXPECT_EQ(ca["link"], "https://travel.example/ca");
  EXPECT_EQ(ca["updated"], "2024-05-01T00:00:00-04:00");
  EXPECT_EQ(travelAdvisory(*fk.kit, {}, "Bahamas")["summary"], std::string(1500, 's') + "...");
  // One request for all of them: the list is cached for 12 hours.
  EXPECT_EQ(fakes.count("/api/TravelAdvisories"), 1);

  // No country: the head and the note only (the list is still fetched).
  json::Json none = travelAdvisory(*fk.kit, {}, "");
  // "none" stands for a search without a match; with an empty name nothing was searched.
  EXPECT_FALSE(none.contains("none"));
  EXPECT_FALSE(none.contains("title"));
  EXPECT_EQ(none["stale"], false);
}

TEST(CountryAliases, Table) {
  // Has to change along with the table whenever a row is added or removed.
  EXPECT_EQ(countryAliases().size(), 9u);
  // A row without other names would add no candidate to the search.
  for (const auto& [name, others] : countryAliases())
    EXPECT_FALSE(others.empty()) << name;
}

}  // namespace
}  // namespace stash::field
