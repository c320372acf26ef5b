#include "sync/sync_context.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <limits>

#include "core/manifest.h"
#include "field/feeds.h"
#include "sync/activity.h"
#include "sync/smart_testing.h"

namespace stash {
namespace {

using synctest::SmartKit;

// Noon on the 15th of a month of 2025, local time.
std::chrono::system_clock::time_point midMonth(int month) {
  std::tm tm{};
  // The C calendar counts years from 1900 and months from 0, so 125 is 2025 and month 1 becomes 0.
  tm.tm_year = 125;
  tm.tm_mon = month - 1;
  tm.tm_mday = 15;
  tm.tm_hour = 12;
  // A negative value makes mktime work out daylight saving for that date itself; a fixed 0 would
  // shift noon by an hour in summer where clocks change.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(Season, ByMonthAndHemisphere) {
  struct Case {
    int month;
    double lat;
    const char* want;
  };
  // The boundary rows pin two choices: latitude 0 takes the northern seasons (February is winter),
  // while -0.1 is already southern (December is summer).
  const Case cases[] = {{1, 52, "winter"},   {2, 0, "winter"},    {3, 52, "spring"},
                        {5, 52, "spring"},   {6, 52, "summer"},   {8, 52, "summer"},
                        {9, 52, "autumn"},   {11, 52, "autumn"},  {12, 52, "winter"},
                        {1, -34, "summer"},  {4, -34, "autumn"},  {7, -34, "winter"},
                        {10, -34, "spring"}, {12, -0.1, "summer"}};
  for (const auto& c : cases)
    EXPECT_EQ(season(midMonth(c.month), c.lat), c.want) << c.month << " " << c.lat;
}

TEST(BboxDistanceKm, InsideOnEdgeAndOutside) {
  // The box lists longitude before latitude (west 4, south 52, east 5, north 53), but the call
  // takes latitude first, so 52.5, 4.5 is the middle.
  const std::vector<double> box{4, 52, 5, 53};
  EXPECT_EQ(bboxDistanceKm(box, 52.5, 4.5), 0);
  EXPECT_EQ(bboxDistanceKm(box, 53, 5), 0);
  // Due east at the equator the distance is the arc of the longitude gap.
  const std::vector<double> equator{0, -1, 1, 1};
  // The nearest edge is at longitude 1, so the gap is 0.5 degrees, about 55.6 km on a sphere of
  // radius 6371 km.
  EXPECT_NEAR(bboxDistanceKm(equator, 0, 1.5), 6371 * 0.5 * M_PI / 180, 1e-9);
  // Past a corner the nearest point is the corner.
  EXPECT_NEAR(bboxDistanceKm(box, 54, 6), field::haversineKm(54, 6, 53, 5), 1e-9);
  for (const auto& bad :
       {std::vector<double>{}, std::vector<double>{1, 2, 3}, std::vector<double>{1, 2, 3, 4, 5}})
    EXPECT_EQ(bboxDistanceKm(bad, 0, 0), std::numeric_limits<double>::infinity());
}

TEST(LanguagesByCountry, KnownAndUnknown) {
  EXPECT_EQ(languagesByCountry("CH"), (std::vector<std::string>{"de", "fr", "it"}));
  EXPECT_EQ(languagesByCountry("TZ"), (std::vector<std::string>{"sw", "en"}));
  EXPECT_EQ(languagesByCountry("ET"), (std::vector<std::string>{"am"}));
  EXPECT_TRUE(languagesByCountry("AQ").empty());
  EXPECT_TRUE(languagesByCountry("ch").empty());  // codes are upper case
  EXPECT_TRUE(languagesByCountry("").empty());
}

TEST(DiskFreeMB, OfARealFolderAndOfNone) {
  testkit::TempDir d;
  auto got = diskFreeMB(d.path());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_GT(*got, 0);
  auto none = diskFreeMB(d / "missing/folder");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message.find("missing/folder"), std::string::npos);
}

class ContextTest : public ::testing::Test, public SmartKit {
 protected:
  // The default stop token has no source behind it, so these builds are never cancelled.
  syncContext build(const SmartSyncConfig& s = {}) { return buildSyncContext(*kit, {}, s); }
  // The context as the hub sees it, without the free space (which varies).
  std::string shape(const syncContext& c) {
    json::Json j = json::encode(c);
    // A zero is left out of the JSON, so this also demands that free space did not round down to
    // 0.
    EXPECT_TRUE(j.contains("free_mb"));
    j.erase("free_mb");
    return json::dumpCompact(j);
  }
};

TEST_F(ContextTest, WithoutAnyLocationOnlyTheKitIsDescribed) {
  // Online, but the IP lookup fails, there is no report and no home place.
  auto c = build();
  // These members are written even when they hold nothing; the other empty ones must vanish, since
  // the comparison is on the exact text.
  EXPECT_EQ(shape(c), strf(R"({"outside_maps":false,"season":"unknown","kit_id":"k",)"
                           R"("have_items":[],"platform":"%s"})",
                           kPlatform));
  EXPECT_GT(c.freeMb, 0);
  EXPECT_EQ(c.freeMb, std::round(c.freeMb));
  EXPECT_EQ(services.count("/data/reverse-geocode-client"), 0);
}

TEST_F(ContextTest, APlaceInsideABaseMap) {
  writeKit(R"({"id": "a", "kind": "zim"}, {"id": "b", "kind": "pmtiles"})");
  at(40.71, -74.0);
  place("US", "United States of America");
  alerts({"Flood Warning", "Heat Advisory"});
  map("nyc.pmtiles", -75, 40, -73, 41);
  map("relief-terrain.pmtiles", -180, -85, 180, 85, kPMTilePNG);  // not a base map
  auto c = build();
  // Stops the test here when there is no location, because the next line dereferences the
  // optional.
  ASSERT_TRUE(c.location);
  EXPECT_EQ(c.location->source, "browser");
  EXPECT_EQ(c.country, "United States of America");
  EXPECT_EQ(c.countryCode, "US");
  EXPECT_EQ(c.languages, (std::vector<std::string>{"en", "es"}));
  EXPECT_FALSE(c.outsideMaps);
  EXPECT_EQ(c.distanceToMapsKm, 0);
  EXPECT_FALSE(json::encode(c).contains("distance_to_maps_km"));
  EXPECT_EQ(c.season, season(std::chrono::system_clock::now(), 40.71));
  EXPECT_EQ(c.alerts, (std::vector<std::string>{"Flood Warning", "Heat Advisory"}));
  EXPECT_EQ(c.haveItems, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(services.seen("/alerts/active").at(0).query, "point=40.7100,-74.0000");
}

TEST_F(ContextTest, DistanceToTheNearestBaseMap) {
  // A point on the equator 10.4 km east of one map and farther from another.
  const double east = 10.4 / 6371 * 180 / M_PI;
  // 10.4 km is about 0.094 degrees of longitude here, measured from the near map's east edge at 1.
  at(0, 1 + east);
  place("KE", "Kenya");
  map("near.pmtiles", 0, -1, 1, 1);
  map("far.pmtiles", -10, -1, -9, 1);
  auto c = build();
  EXPECT_TRUE(c.outsideMaps);
  // The outside test must use the unrounded 10.4, which is over kOutsideMapsKm; the rounded 10
  // would not be farther than 10.
  EXPECT_EQ(c.distanceToMapsKm, 10);
  EXPECT_EQ(c.languages, (std::vector<std::string>{"en", "sw"}));
  EXPECT_TRUE(c.alerts.empty());  // alerts are asked for in the United States only
  EXPECT_EQ(services.count("/alerts/active"), 0);

  // Without any base map the place is outside, at no known distance.
  std::filesystem::remove_all(tmp / "maps");
  c = build();
  EXPECT_TRUE(c.outsideMaps);
  EXPECT_FALSE(json::encode(c).contains("distance_to_maps_km"));
}

TEST_F(ContextTest, WhatTheActivitySettingsLetOut) {
  // 25 entries exceed the limit of 20 searches, so numbers 24 down to 5 remain and 0 to 4 drop
  // out. Alternating the kinds shows that asks and searches both count.
  for (int i = 0; i < 25; i++)
    logActivity(*kit, i % 2 ? "ask" : "search", strf("water filter %d", i));
  struct Case {
    bool topics, texts;
  };
  for (const Case c :
       {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SmartSyncConfig s;
    s.shareTopics = c.topics;
    s.shareSearchText = c.texts;
    auto got = build(s);
    // Sharing texts alone also lets topics out; they stay empty only with both settings off.
    EXPECT_EQ(got.topics.empty(), !c.topics && !c.texts) << c.topics << c.texts;
    if (!got.topics.empty()) {
      EXPECT_EQ(got.topics.size(), kContextTopics);
      // "water" and "filter" occur equally often in the log, so this also pins which of them
      // leads.
      EXPECT_EQ(got.topics[0], "filter");
    }
    if (c.texts) {
      // Must be an assertion that stops the test, since front and back on an empty vector are
      // undefined.
      ASSERT_EQ(got.searches.size(), kContextSearches);
      EXPECT_EQ(got.searches.front(), "water filter 24");  // newest first
      EXPECT_EQ(got.searches.back(), "water filter 5");
    } else {
      EXPECT_TRUE(got.searches.empty());
    }
  }
}

TEST_F(ContextTest, AnUnreadableManifestCountsAsEmpty) {
  testkit::writeFile(tmp / "kit.json", "{not json");
  auto c = build();
  // The list must still be present as an empty array, not missing or null.
  EXPECT_EQ(json::dumpCompact(json::encode(c)["have_items"]), "[]");
  EXPECT_TRUE(c.kitId.empty());
}

}  // namespace
}  // namespace stash
