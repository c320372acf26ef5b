/*
 * Runs brief and handleBrief against fake services and a kit that a test can switch online.
 * answerAll installs canned answers for the eight endpoints, optionally delayed. The tests look at
 * the returned object and also at how many requests an endpoint received, which shows whether a
 * part was skipped, shared or fetched. Two tests also put an upper bound on the elapsed time, to
 * prove that parts overlap and that a stop ends them.
 */
#include "field/brief.h"

#include <gtest/gtest.h>

#include <thread>

#include "field/field_testing.h"

namespace stash::field {
namespace {

using namespace std::chrono;
using namespace testing;

// Answers for every service; the geocoder names the place by its latitude.
void answerAll(FakeServices& fakes, milliseconds delay = 0ms) {
  // Wraps an answer so that the handler sleeps first; a and delay are captured by value because
  // the handler runs after answerAll has returned.
  auto later = [delay](FakeServices::Answer a) {
    return [a, delay](http::Request& r, http::ResponseWriter& w) {
      std::this_thread::sleep_for(delay);
      a(r, w);
    };
  };
  fakes.on("/v1/forecast", later(reply(200, R"({"current":{"temperature_2m":21}})")));
  fakes.on("/v1/air-quality", later(reply(200, R"({"current":{"us_aqi":12},"current_units":{}})")));
  fakes.on("/v1/climate", later(reply(200, R"({"daily":{"time":["2001-01-01"],
      "temperature_2m_max":[3],"temperature_2m_min":[-2],"precipitation_sum":[1]}})")));
  fakes.on("/alerts/active",
           later(reply(200, R"({"features":[{"properties":{"event":"Flood Watch"}}]})")));
  fakes.on("/earthquakes/feed/v1.0/summary/2.5_day.geojson",
           later(reply(200, R"({"features":[]})")));
  fakes.on("/products/noaa-planetary-k-index.json",
           later(reply(200, R"([{"time_tag":"t","Kp":1}])")));
  fakes.on("/api/TravelAdvisories",
           later(reply(200, R"([{"Title":"Canada - Level 1: Exercise Normal Precautions"}])")));
  fakes.on("/data/reverse-geocode-client", later([](http::Request& r, http::ResponseWriter& w) {
             // Only the latitude decides: 40.71 is New York and 45.42 is Ottawa, so a test that
             // needs a US place must pass a latitude starting with "40.".
             bool us = startsWith(r.query("latitude"), "40.");
             w.headers().set("Content-Type", "application/json");
             w.write(us ? R"({"countryName":"United States of America","countryCode":"US",
                              "principalSubdivision":"New York","city":"New York"})"
                        : R"({"countryName":"Canada","countryCode":"CA",
                              "principalSubdivision":"Ontario","city":"Ottawa"})");
           }));
}

TEST(TzoPrefix, Cases) {
  struct Case {
    const char* text;
    int want;
  };
  // -1440 is still accepted as an offset, while 99999 reads as a number but is no zone; the
  // twenty-digit text already fails in from_chars. The last two both end as 0.
  const Case cases[] = {{"-120abc", -120}, {"abc", 0},       {" +60", 60},
                        {"300", 300},      {"", 0},          {"- 5", 0},
                        {"99999", 0},      {"-1440", -1440}, {"99999999999999999999", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(tzoPrefix(c.text), c.want) << c.text;
}

// setOnline is not called, so the kit stays offline; the weather part reports this through its
// status, the five others by marking themselves stale.
TEST(Brief, OfflineWithNothingSaved) {
  FieldKit fk;
  json::Json b = brief(*fk.kit, {}, 0, 52.37, 4.9);
  EXPECT_EQ(b["online"], false);
  EXPECT_EQ(b["place"], json::Json::object());
  EXPECT_EQ(b["weather"]["error"], "offline and no saved forecast for this place");
  EXPECT_EQ(b["weather"]["status"], 503);
  for (const char* part : {"air_quality", "alerts", "quakes", "space_weather", "travel_advisory"}) {
    EXPECT_EQ(b[part]["stale"], true) << part;
    EXPECT_EQ(b[part]["error"], "offline") << part;
  }
  EXPECT_EQ(b["alerts"]["alerts"], json::Json::array());
  EXPECT_EQ(b["travel_advisory"]["note"],
            "U.S. State Department advisories, written for U.S. citizens");
  // The sun times are expected even offline, whereas the climate normals need a place file or the
  // network, hence climate_error.
  EXPECT_TRUE(b["almanac"]["sun"].contains("sunrise"));
  EXPECT_TRUE(b["almanac"].contains("climate_error"));
  EXPECT_EQ(b["lat"], 52.37);
  EXPECT_TRUE(b.contains("generated"));
  // A map: keys in sorted order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : b.items())
    keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST(Brief, CountryDecidesAlertsAndAdvisory) {
  FieldKit fk;
  FakeServices fakes;
  fk.setOnline(true);
  answerAll(fakes);
  json::Json us = brief(*fk.kit, {}, 0, 40.71, -74.0);
  EXPECT_EQ(us["place"]["locality"], "New York");
  EXPECT_EQ(us["alerts"]["alerts"][0]["event"], "Flood Watch");
  EXPECT_EQ(us["travel_advisory"],
            json::Json({{"note",
                         "U.S. State Department advisories cover destinations outside the United "
                         "States"}}));
  // The US branch answers with its fixed note and sends the service no request.
  EXPECT_EQ(fakes.count("/api/TravelAdvisories"), 0);
  EXPECT_EQ(us["weather"]["forecast"]["current"]["temperature_2m"], 21);
  EXPECT_FALSE(us["weather"].contains("status"));
  EXPECT_EQ(us["space_weather"]["radio"], "quiet: normal HF conditions");
  EXPECT_EQ(us["quakes"]["radius_km"], 500);
  EXPECT_EQ(us["air_quality"]["current"]["us_aqi"], 12);
  EXPECT_EQ(us["almanac"]["climate"]["monthly"][0]["tmin_c"], -2);
  EXPECT_EQ(us["online"], true);

  json::Json ca = brief(*fk.kit, {}, 0, 45.42, -75.69);
  EXPECT_EQ(ca["alerts"]["note"], "NWS alerts cover the United States only");
  // This is still the one request of the US brief; the Canadian brief added none.
  EXPECT_EQ(fakes.count("/alerts/active"), 1);
  EXPECT_EQ(ca["travel_advisory"]["title"], "Canada - Level 1: Exercise Normal Precautions");
  EXPECT_EQ(ca["travel_advisory"]["level"], "1");
}

TEST(Brief, PartsRunInParallelAndMeetingBriefsShareFetches) {
  FieldKit fk;
  FakeServices fakes;
  fk.setOnline(true);
  answerAll(fakes, 300ms);
  json::Json a, b;
  // Each answer waits 300 ms, so three steps in a row take about 900 ms and eight would take 2400
  // ms; the bound of 1800 ms lies between them with room for a slow machine.
  auto start = steady_clock::now();
  {
    // Both threads join at the end of this block, so a and b are complete before they are read.
    std::jthread t1([&] { a = brief(*fk.kit, {}, 0, 45.42, -75.69); });
    std::jthread t2([&] { b = brief(*fk.kit, {}, 0, 45.42, -75.69); });
  }
  // Named first, then six parts at once, then the climate normals: three
  // delays, not eight.
  EXPECT_LT(steady_clock::now() - start, 1800ms);
  EXPECT_EQ(a["weather"]["stale"], false);
  EXPECT_EQ(b["weather"]["stale"], false);
  EXPECT_EQ(fakes.count("/v1/forecast"), 1);  // the second finds the first one's forecast
  for (const char* path :
       {"/data/reverse-geocode-client", "/v1/air-quality",
        "/earthquakes/feed/v1.0/summary/2.5_day.geojson", "/products/noaa-planetary-k-index.json",
        "/api/TravelAdvisories", "/v1/climate"}) {
    EXPECT_GE(fakes.count(path), 1) << path;
    EXPECT_LE(fakes.count(path), 2) << path;
  }
}

TEST(Brief, ClientThatLeavesCancelsTheFetches) {
  FieldKit fk;
  FakeServices fakes;
  fk.setOnline(true);
  for (const char* path :
       {"/v1/forecast", "/v1/air-quality", "/v1/climate",
        "/earthquakes/feed/v1.0/summary/2.5_day.geojson", "/products/noaa-planetary-k-index.json",
        "/api/TravelAdvisories", "/data/reverse-geocode-client", "/alerts/active"})
    fakes.on(path, testing::hang());
  // Declared before leaver, so that the thread is joined before the stop source it uses is
  // destroyed.
  std::stop_source gone;
  std::jthread leaver([&] {
    std::this_thread::sleep_for(300ms);
    gone.request_stop();
  });
  // The bound is far below the 15 seconds a feed may take, so meeting it means that the stop ended
  // the waits and not a time limit.
  auto start = steady_clock::now();
  json::Json b = brief(*fk.kit, gone.get_token(), 0, 1, 2);
  EXPECT_LT(steady_clock::now() - start, 5s);
  EXPECT_EQ(b["weather"]["status"], 502);
  EXPECT_TRUE(b["almanac"].contains("sun"));
}

TEST(Brief, Handler) {
  FieldKit fk;
  HandlerServer server(
      [&](http::Request& r, http::ResponseWriter& w) { handleBrief(*fk.kit, r, w); });
  // A latitude of 100 is out of range and gets the same 400 as a missing place.
  auto r = server.get("/api/brief?lat=100&lon=0");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(parsed(r->body)["error"], "give lat and lon (or set a home place in settings)");
  // Letters after the offset do not spoil the request; tzoPrefix reads -120 and drops the rest.
  r = server.get("/api/brief?lat=1&lon=2&tzo=-120abc");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(parsed(r->body)["lon"], 2);
}

}  // namespace
}  // namespace stash::field
