#pragma once
// Test fixture of smart sync: a kit root bound to a fake hub (which also
// stands for the internet in the online probe), fake outside services for
// the location, place names and alerts, and ways to put the kit somewhere,
// name the place, raise alerts and lay down base maps.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/base/strf.h"
#include "core/base/timefmt.h"
#include "core/testkit/testkit.h"
#include "field/field_testing.h"
#include "maps/pm_writer.h"
#include "maps/pmtiles.h"
#include "sync/fake_hub.h"

namespace stash::synctest {

class SmartKit {
 public:
  SmartKit() {
    EXPECT_TRUE(hub.ok());
    kit = onlineKit(tmp.path(), hub);
    writeKit("");
  }

  // kit.json bound to the hub as kit "k", with the given items and members.
  std::string kitText(const std::string& items, const std::string& extra = "") const {
    return strf(R"({"kit_version": 1, "name": "t",%s "sync": {"hub": "%s", "kit_id": "k"},
  "items": [%s]})",
                extra.c_str(), hub.base().c_str(), items.c_str());
  }
  void writeKit(const std::string& items, const std::string& extra = "") {
    testkit::writeFile(tmp / "kit.json", kitText(items, extra));
  }
  // The hub keeps the kit as it is, so a cycle's hub sync changes nothing.
  void hubKeepsKit() { hub.setKit("k", testkit::readFile(tmp / "kit.json")); }
  void settings(const std::string& smartSync) {
    testkit::writeFile(tmp / "state/config.json", R"({"smart_sync": )" + smartSync + "}");
  }

  // The browser reported this position just now.
  void at(double lat, double lon) {
    testkit::writeFile(tmp / "state/location.json",
                       strf(R"({"lat": %.6f, "lon": %.6f, "source": "browser", "at": "%s"})", lat,
                            lon, formatRFC3339(std::chrono::system_clock::now(), true).c_str()));
  }
  void place(const std::string& code, const std::string& country) {
    services.on("/data/reverse-geocode-client",
                field::testing::reply(200, strf(R"({"countryName": "%s", "countryCode": "%s"})",
                                                country.c_str(), code.c_str())));
  }
  void alerts(const std::vector<std::string>& events) {
    std::string features;
    for (const auto& e : events)
      features += (features.empty() ? "" : ",") +
                  strf(R"({"properties": {"event": "%s", "headline": "h"}})", e.c_str());
    services.on("/alerts/active", field::testing::reply(200, R"({"features": [)" + features + "]}",
                                                        "application/geo+json"));
  }
  // A vector map of the given bounds under maps/.
  void map(const std::string& file, double west, double south, double east, double north,
           uint8_t type = kPMTileMVT) {
    pmWriteOptions o;
    o.header.tileType = type;
    o.header.minLon = west;
    o.header.minLat = south;
    o.header.maxLon = east;
    o.header.maxLat = north;
    auto a = writeArchive({{zxyToID(0, 0, 0), "t"}}, o);
    ASSERT_TRUE(a);
    testkit::writeFile(tmp / ("maps/" + file), *a);
  }

  std::string read(const std::string& rel) const { return testkit::readFile(tmp / rel); }
  bool has(const std::string& rel) const { return testkit::exists(tmp / rel); }
  void waitFetchIdle() {
    for (int i = 0; i < 400 && kit->fetcher->snapshot().running; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  FakeHub hub;
  field::testing::FakeServices services;
  testkit::TempDir tmp;
  std::unique_ptr<Kit> kit;
};

}  // namespace stash::synctest
