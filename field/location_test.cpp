/*
 * Tests the order of location sources and the checks on reports, through the HTTP handler and by
 * calling currentLocation directly. The fixture joins a temporary kit, fake outside services and a
 * server around the handler. Tests steer the outcome by rewriting the kit's files, its settings
 * and the fake answers between calls, so the steps within a test build on each other.
 */
#include "field/location.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/timefmt.h"
#include "field/calendar.h"
#include "field/field_testing.h"

namespace stash::field {
namespace {

using namespace std::chrono;
using namespace testing;

class Location : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the server goes first and its handler cannot
  // outlive the kit it uses.
  FieldKit fk;
  FakeServices fakes;
  HandlerServer server{
      [this](http::Request& r, http::ResponseWriter& w) { handleLocation(*fk.kit, r, w); }};

  // Writes the file directly, since a posted report is always stamped with the current time and
  // could not be made old.
  void report(seconds ago) {
    testkit::writeFile(fk.dir / "state/location.json",
                       R"({"lat":1.5,"lon":2.5,"source":"browser","at":")" +
                           formatRFC3339(system_clock::now() - ago, true) + "\"}");
  }
};

TEST_F(Location, BrowserReportIsKeptForADay) {
  // The posted source and time are decoys: the checks below expect "browser" and the present
  // instead.
  auto r =
      server.post("/api/location",
                  R"({"lat": 45.123, "lon": -73.5, "source": "ip", "at": "2001-01-01T00:00:00Z"})");
  ASSERT_EQ(r->status, 200) << r->body;
  json::Json saved = parsed(r->body);
  EXPECT_EQ(saved["source"], "browser");
  Instant at;
  ASSERT_TRUE(parseRFC3339(saved["at"].get<std::string>(), at));
  EXPECT_LT(abs(system_clock::now() - at), 5s);
  EXPECT_EQ(parsed(fk.file("state/location.json")), saved);
  EXPECT_EQ(parsed(server.get("/api/location")->body), saved);

  // 23 and 25 hours lie on either side of the 24-hour life. The expired report gives null first,
  // as no home is set yet, and the home place once the settings name one.
  report(23h);
  EXPECT_EQ(parsed(server.get("/api/location")->body)["lat"], 1.5);
  report(25h);
  EXPECT_EQ(server.get("/api/location")->body, "null\n");
  fk.config(R"({"home": {"lat": 61.2, "lon": -149.9}})");
  EXPECT_EQ(parsed(server.get("/api/location")->body),
            json::Json::parse(
                R"({"lat":61.2,"lon":-149.9,"source":"home","at":"0001-01-01T00:00:00Z"})"));
}

TEST_F(Location, BadReportsAreRefused) {
  // Both bodies exceed the 4096 bytes that are read. The padded one still holds its whole 20-byte
  // object after the cut, with only spaces lost, and is accepted. The long value is cut inside its
  // string and no longer parses.
  std::string padded = R"({"lat": 1, "lon": 2})" + std::string(5000, ' ');
  std::string longValue = R"({"lat": 1, "lon": 2, "note": ")" + std::string(5000, 'x') + "\"}";
  struct Case {
    std::string body;
    int want;
  };
  // The accepted cases stand last, and the final one must stay so: the check after the loop reads
  // the file it leaves behind.
  const Case cases[] = {
      {R"({"lat": 91, "lon": 0})", 400},
      {R"({"lat": 0, "lon": -180.5})", 400},
      {R"({"lat": "1", "lon": 2})", 400},
      {"null", 400},
      {"[1, 2]", 400},
      {"{\"lat\": 1", 400},
      {longValue, 400},
      {padded, 200},
      {R"({"lat": 12})", 200},
  };
  for (const auto& c : cases) {
    auto r = server.post("/api/location", c.body);
    ASSERT_TRUE(r);
    // Only the first 40 bytes are printed, to keep the long bodies out of a failure message.
    EXPECT_EQ(r->status, c.want) << c.body.substr(0, 40);
    if (c.want == 400) {
      EXPECT_EQ(parsed(r->body)["error"], "need {lat, lon}");
    }
  }
  // The last report had only a latitude: its longitude is 0.
  EXPECT_EQ(parsed(fk.file("state/location.json"))["lon"], 0);
}

TEST_F(Location, IpGuessOnlyWhenTheNetworkIsAllowed) {
  // Online from the start, so that the missing lookup below is due to networkAllowed and not to
  // the kit being offline.
  fk.setOnline(true);
  fakes.on("/v1/ip/geo.json", reply(200, R"({"organization_name":"Example","region":"North Holland",
               "timezone":"Europe/Amsterdam","longitude":"4.8897","country_code3":"NLD",
               "ip":"203.0.113.5","city":"Amsterdam","country":"Netherlands",
               "country_code":"NL","latitude":"52.3740"})"));
  auto none = currentLocation(*fk.kit, {}, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no location: allow location in the browser or set a home place");
  EXPECT_EQ(server.get("/api/location")->body, "null\n");
  EXPECT_EQ(fakes.count("/v1/ip/geo.json"), 0);

  auto ip = currentLocation(*fk.kit, {}, true);
  ASSERT_TRUE(ip) << ip.error().message;
  EXPECT_EQ(ip->source, "ip");
  EXPECT_EQ(ip->lat, 52.374);
  EXPECT_EQ(ip->lon, 4.8897);
  // The guess must not be saved as a report, or it would pass for one on the next call.
  EXPECT_FALSE(testkit::exists(fk.dir / "state/location.json"));

  // A failing lookup still uses the saved answer, however old.
  testkit::writeFile(
      fk.dir / "state/feeds/ipgeo.json",
      R"({"fetched_at":"2020-01-01T00:00:00Z","source":"x","data":{"latitude":"-1.5","longitude":"36.8"}})");
  // The saved answer from 2020 is far past its hour, so the feed asks again and meets this
  // failure. The old fetch time has to show up in the result.
  fakes.on("/v1/ip/geo.json", reply(500, "down"));
  ip = currentLocation(*fk.kit, {}, true);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->lat, -1.5);
  EXPECT_EQ(ip->at, "2020-01-01T00:00:00Z");

  // An answer that names no place falls through to the home place.
  std::filesystem::remove(fk.dir / "state/feeds/ipgeo.json");
  // With the saved answer removed, no earlier good position can hide this one. "nil" yields no
  // number, so the guess is dropped.
  fakes.on("/v1/ip/geo.json", reply(200, R"({"latitude":"nil","longitude":""})"));
  fk.config(R"({"home": {"lat": 3, "lon": 4}})");
  EXPECT_EQ(currentLocation(*fk.kit, {}, true)->source, "home");

  // A fresh browser report wins over both.
  report(1h);
  EXPECT_EQ(currentLocation(*fk.kit, {}, true)->source, "browser");
}

}  // namespace
}  // namespace stash::field
