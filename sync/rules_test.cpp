/*
 * Pins down what the local suggestion rules propose, in which order and for what reasons. The
 * LocalRules tests mostly hand a context and a ready catalogue to the overload that needs neither
 * kit nor hub. The CatalogTest cases run on a kit with a test hub and follow the catalogue through
 * the feed cache: what is stored, how often the hub is asked and what a bad answer leads to.
 */
#include "sync/rules.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "sync/smart_testing.h"

namespace stash {
namespace {

using synctest::SmartKit;

// The place counts as outside the maps, so a test about being at home has to clear outsideMaps
// itself. With the distance left at 0 the reason names no kilometres.
syncContext placed(double lat, double lon, const std::string& code = "",
                   const std::string& country = "", double distance = 0) {
  syncContext c;
  c.location = field::location{lat, lon, "browser", "2025-01-01T00:00:00Z"};
  c.countryCode = code;
  c.country = country;
  c.languages = languagesByCountry(code);
  c.outsideMaps = true;
  c.distanceToMapsKm = distance;
  return c;
}

Item catalogItem(const std::string& id, const std::string& title = "", double size = 100,
                 const std::string& kind = "zim") {
  Item it;
  it.id = id;
  it.kind = kind;
  it.title = title;
  it.sizeMb = size;
  it.dest = "library/" + id + ".zim";
  return it;
}

std::vector<std::string> ids(const std::vector<suggestion>& list) {
  std::vector<std::string> out;
  for (const auto& s : list)
    out.push_back(s.item.id);
  return out;
}

TEST(LocalRules, NoMapOfThePlaceProposesTheTwoExtracts) {
  const auto got = localRules(placed(52.3702, 4.8952), {});
  ASSERT_EQ(ids(got),
            (std::vector<std::string>{"here-52.37_4.90-basemap", "here-52.37_4.90-terrain"}));
  EXPECT_EQ(got[0].reason, "this kit has no map of where you are");
  EXPECT_EQ(got[1].reason,
            "this kit has no map of where you are (terrain for hillshade and elevation)");
  // The box reaches 0.45045 degrees north and south, 51.920 to 52.821. East and west that is
  // divided by the cosine of the latitude, 0.6106, which gives 0.738 degrees and so 4.157 to
  // 5.633. It is computed from the full coordinates; the two-decimal values serve for the names.
  EXPECT_EQ(json::toCompact(got[0].item),
            R"({"id":"here-52.37_4.90-basemap","kind":"extract","title":"Map around 52.37, 4.90",)"
            R"("dest":"maps/here-52.37_4.90-basemap.pmtiles","size_mb":60,)"
            R"("license":"ODbL (OpenStreetMap) via Protomaps",)"
            R"("source":["https://build.protomaps.com/{latest}.pmtiles"],)"
            R"("bbox":[4.157,51.92,5.633,52.821],"minzoom":0,"maxzoom":15,"layer":"basemap"})");
  EXPECT_EQ(json::toCompact(got[1].item),
            R"({"id":"here-52.37_4.90-terrain","kind":"extract",)"
            R"("title":"Terrain around 52.37, 4.90",)"
            R"("dest":"maps/here-52.37_4.90-terrain.pmtiles","size_mb":80,"license":"Mapterhorn",)"
            R"("source":["https://download.mapterhorn.com/planet.pmtiles"],)"
            R"("bbox":[4.157,51.92,5.633,52.821],"minzoom":0,"maxzoom":12,"layer":"terrain"})");
}

TEST(LocalRules, ExtractShapes) {
  // Near the pole the cosine is held at 0.1: about 4.505 degrees each way.
  const Item polar = mapExtract(89, 10, "x", false);
  EXPECT_NEAR(polar.bbox[2] - 10, 4.505, 0.001);
  EXPECT_NEAR(10 - polar.bbox[0], 4.505, 0.001);
  EXPECT_EQ(polar.bbox[3], 89.45);  // 89 + 0.45045 rounded to three decimals
  const Item south = mapExtract(-33.8688, 151.2093, "s", true);
  // The second hyphen is the minus sign of the latitude: "here-", then -33.87, then 151.21.
  EXPECT_EQ(south.id, "here--33.87_151.21-terrain");
  EXPECT_EQ(south.dest, "maps/here--33.87_151.21-terrain.pmtiles");

  syncContext c = placed(-33.8688, 151.2093, "AU", "Australia", 25.4);
  EXPECT_EQ(placeLabel(c), "-33.87, 151.21 (Australia)");
  const auto got = localRules(c, {});
  EXPECT_EQ(got[0].reason, "you're 25 km outside your maps");
  EXPECT_EQ(got[0].item.title, "Map around -33.87, 151.21 (Australia)");
}

TEST(LocalRules, AbroadTheCountryProfileGuideAndTranslationsFollow) {
  std::map<std::string, Item> cat;
  // Switzerland leads to de, fr and it, both directions of a language together, out of English
  // first. translate-en-en shows that a pack from English to itself is not proposed.
  for (const char* id : {"world-factbook", "wikivoyage_en_all_nopic", "translate-en-de",
                         "translate-de-en", "translate-en-fr", "translate-fr-en", "translate-en-it",
                         "translate-it-en", "translate-en-en"})
    cat[id] = catalogItem(id);
  cat["translate-fr-en"].id = "";  // named by its key
  auto got = localRules(placed(46.95, 7.45, "CH", "Switzerland", 40), cat);
  EXPECT_EQ(ids(got),
            (std::vector<std::string>{"here-46.95_7.45-basemap", "here-46.95_7.45-terrain",
                                      "world-factbook", "wikivoyage_en_all_nopic",
                                      "translate-en-de", "translate-de-en", "translate-en-fr",
                                      "translate-fr-en", "translate-en-it", "translate-it-en"}));
  EXPECT_EQ(got[2].reason, "you're in Switzerland; the Factbook has its country profile");
  EXPECT_EQ(got[3].reason, "travel guide for Switzerland");
  EXPECT_EQ(got[6].reason, "people in Switzerland speak fr");

  // What the kit holds is not proposed; the extracts always are.
  syncContext c = placed(46.95, 7.45, "CH", "Switzerland", 40);
  // Holding one direction of a language does not drop the other, so translate-en-de stays. A held
  // extract is still proposed here; decide passes over it later because its id is among the kit's
  // items.
  c.haveItems = {"world-factbook", "translate-de-en", "here-46.95_7.45-basemap"};
  got = localRules(c, cat);
  EXPECT_EQ(ids(got), (std::vector<std::string>{
                          "here-46.95_7.45-basemap", "here-46.95_7.45-terrain",
                          "wikivoyage_en_all_nopic", "translate-en-de", "translate-en-fr",
                          "translate-fr-en", "translate-en-it", "translate-it-en"}));
}

TEST(LocalRules, AtHomeNothingAboutTheCountry) {
  std::map<std::string, Item> cat{{"world-factbook", catalogItem("world-factbook")}};
  syncContext c = placed(46.95, 7.45, "CH", "Switzerland");
  c.outsideMaps = false;
  EXPECT_TRUE(localRules(c, cat).empty());
  // Outside the maps without a country: only the extracts.
  c = placed(46.95, 7.45);
  EXPECT_EQ(localRules(c, cat).size(), 2u);
  // Outside the maps but nowhere known: nothing at all.
  c.location.reset();
  EXPECT_TRUE(localRules(c, cat).empty());
}

TEST(LocalRules, AlertsBringMatchingLibraryArchives) {
  // aquifers matches through its title, whatever the letter case, and its 2000 MB sit exactly on
  // the limit, which still passes. have-water matches too but is in the kit, and water-map is not
  // a zim.
  std::map<std::string, Item> cat{
      {"flood-guide", catalogItem("flood-guide", "Flood Safety")},
      {"aquifers", catalogItem("aquifers", "Clean WATER at home", 2000)},
      {"water-atlas", catalogItem("water-atlas", "Atlas", 2500)},  // too large
      {"water-map", catalogItem("water-map", "Water map", 10, "pmtiles")},
      {"cooking", catalogItem("cooking", "Cooking")},
      {"burns", catalogItem("burns", "Treating burns")},
      {"have-water", catalogItem("have-water", "Water")},
  };
  syncContext c;
  c.haveItems = {"have-water"};
  c.alerts = {"Flood Warning", "Flash Flood Watch", "Red Flag Warning",
              "Special Weather Statement"};
  const auto got = localRules(c, cat);
  // The alerts are taken in their order and the archives of one alert in id order, so aquifers
  // comes before flood-guide. Flash Flood Watch adds nothing: the flood archives were already
  // proposed and keep their first reason.
  EXPECT_EQ(ids(got), (std::vector<std::string>{"aquifers", "flood-guide", "burns"}));
  EXPECT_EQ(got[0].reason, "active alert: Flood Warning");
  EXPECT_EQ(got[1].reason, "active alert: Flood Warning");
  EXPECT_EQ(got[2].reason, "active alert: Red Flag Warning");
}

TEST(LocalRules, SourceFoldersCanBeMovedForTests) {
  ::setenv("STASHD_PROTOMAPS_DAILY_BASE", "http://127.0.0.1:9/builds/", 1);
  ::setenv("STASHD_MAPTERHORN_BASE", "http://127.0.0.1:9/terrain", 1);
  // One folder ends in a slash and the other does not; both join with a single slash. The
  // variables belong to the whole process, so they are unset at the end, or later tests would see
  // the replaced sources.
  EXPECT_EQ(protomapsDailySource(), "http://127.0.0.1:9/builds/{latest}.pmtiles");
  EXPECT_EQ(mapterhornSource(), "http://127.0.0.1:9/terrain/planet.pmtiles");
  ::unsetenv("STASHD_PROTOMAPS_DAILY_BASE");
  ::unsetenv("STASHD_MAPTERHORN_BASE");
}

class CatalogTest : public ::testing::Test, public SmartKit {};

TEST_F(CatalogTest, ThroughTheFeedCache) {
  hub.setCatalog(R"({"items": {"world-factbook": {"id": "world-factbook", "kind": "zim",
    "title": "CIA World Factbook", "size_mb": 50}, "wikivoyage_en_all_nopic": {"kind": "zim"}},
    "region_sources": {"europe": "https://example.invalid/europe.pmtiles"}})");
  auto cat = loadCatalog(*kit, {});
  ASSERT_EQ(cat.size(), 2u);
  EXPECT_EQ(cat["world-factbook"].title, "CIA World Factbook");
  EXPECT_EQ(hub.catalogRequests(), 1);
  EXPECT_TRUE(has("state/feeds/catalog.json"));

  // Fresh for a day: the next read comes from the drive, also offline.
  kit->forceOffline = true;
  EXPECT_EQ(loadCatalog(*kit, {}).size(), 2u);
  EXPECT_EQ(hub.catalogRequests(), 1);
}

TEST_F(CatalogTest, AMissingOrBrokenCatalogueIsEmpty) {
  // One field of the wrong type, a list in place of an object, and text that is not JSON. The
  // first shows that a single bad item empties the whole catalogue.
  for (const char* body : {R"({"items": {"a": {"size_mb": "big"}}})", R"([1, 2])", "not json"}) {
    std::filesystem::remove_all(tmp / "state/feeds");
    hub.setCatalog(body);
    EXPECT_TRUE(loadCatalog(*kit, {}).empty()) << body;
  }
  std::filesystem::remove_all(tmp / "state/feeds");
  hub.setCatalog("gone", 410);
  EXPECT_TRUE(loadCatalog(*kit, {}).empty());
}

TEST_F(CatalogTest, TheRulesReadTheCatalogueOfTheKitsHub) {
  // The item names no id, so the expected one comes from its key. Without a location the context
  // yields no extracts, which leaves the alert match alone.
  hub.setCatalog(R"({"items": {"flood-guide": {"kind": "zim", "title": "Flood Safety"}}})");
  syncContext c;
  c.alerts = {"Coastal Flood Advisory"};
  auto got = localRules(*kit, {}, c);
  ASSERT_EQ(ids(got), std::vector<std::string>{"flood-guide"});
}

}  // namespace
}  // namespace stash
