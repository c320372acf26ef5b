// The map list: layer roles, manifest titles, metadata (gzip or not, too
// large, not JSON), bounds and zooms, and archives that cannot be read.

#include "maps/map_list.h"

#include <gtest/gtest.h>

#include "core/base/gzip.h"
#include "core/base/http_testing.h"
#include "core/base/strf.h"
#include "core/testkit/testkit.h"
#include "maps/pm_writer.h"

namespace stash {
namespace {

// Gives each test its own temporary kit directory. Tests write archives below maps/ and then read
// them back through listMaps or the endpoint.
class MapList : public ::testing::Test {
 protected:
  MapList() : kit_(newKit(root_.path())) {}
  // Writes a small archive with one tile at zoom 2 and one at zoom 5. The writer takes the zooms
  // from those ids, hence the 2 and 5 expected later. The bounds survive the header's scaling by
  // 10^7 exactly, so they can be compared with plain equality.
  void archive(const std::string& name, uint8_t type, const std::string& metadata = "{}") {
    pmWriteOptions o;
    o.header.tileType = type;
    o.header.minLon = -10.5;
    o.header.minLat = 35;
    o.header.maxLon = 5;
    o.header.maxLat = 45.25;
    o.metadata = metadata;
    auto a = writeArchive({{zxyToID(2, 1, 1), "a"}, {zxyToID(5, 3, 3), "b"}}, o);
    // A fatal assertion leaves only this helper; the calling test carries on.
    ASSERT_TRUE(a);
    testkit::writeFile(root_ / ("maps/" + name), *a);
  }
  // The result points into the list passed in, so that list must outlive it; null means that the
  // file is not listed.
  const MapInfo* find(const std::vector<MapInfo>& list, const std::string& file) {
    for (const auto& m : list)
      if (m.file == file)
        return &m;
    return nullptr;
  }
  // Declared before kit_, because members are initialised in this order and the kit is built from
  // this path. It is also destroyed after the kit.
  testkit::TempDir root_;
  std::unique_ptr<Kit> kit_;
};

// Covers each branch of decideLayer: names, encodings, layer ids, and the rule that terrain words
// do not count for vector tiles.
TEST_F(MapList, LayerRoles) {
  const std::string trailsLayer = R"({"vector_layers":[{"id":"paths"},{"id":"trails"}]})";
  // Only the first element has a textual id. The number, the numeric id and the object without an
  // id must be skipped, which leaves just "roads".
  const std::string otherLayers = R"({"vector_layers":[{"id":"roads"},7,{"id":3},{"nope":1}]})";
  struct Case {
    const char* file;
    uint8_t type;
    std::string metadata;
    const char* want;
  };
  const Case cases[] = {
      {"hiking-trails.pmtiles", kPMTileMVT, otherLayers, "trails"},
      {"region.pmtiles", kPMTileMVT, trailsLayer, "trails"},
      {"srtm-dem.pmtiles", kPMTilePNG, "{}", "terrain"},
      {"relief.pmtiles", kPMTileWebP, R"({"encoding":"terrarium"})", "terrain"},
      {"relief2.pmtiles", kPMTilePNG, R"({"encoding":"mapbox"})", "terrain"},
      {"aerial.pmtiles", kPMTileJPEG, "{}", "raster"},
      {"world.pmtiles", kPMTileMVT, otherLayers, "basemap"},
      {"terrain-lines.pmtiles", kPMTileMVT, "{}", "basemap"},
      {"Big-TRAIL-Map.pmtiles", kPMTileMVT, "{}", "trails"},
  };
  for (const auto& c : cases)
    archive(c.file, c.type, c.metadata);
  auto list = listMaps(*kit_);
  ASSERT_EQ(list.size(), std::size(cases));
  for (const auto& c : cases) {
    const MapInfo* m = find(list, c.file);
    // Stops the test before a missing entry is dereferenced.
    ASSERT_TRUE(m) << c.file;
    EXPECT_EQ(m->layer, c.want) << c.file;
  }
  const MapInfo* w = find(list, "world.pmtiles");
  EXPECT_EQ(w->layers, (std::vector<std::string>{"roads"}));
  EXPECT_EQ(w->id, "world");
  EXPECT_EQ(w->title, "world");
  EXPECT_EQ(w->tileType, "mvt");
  EXPECT_EQ(w->minzoom, 2);
  EXPECT_EQ(w->maxzoom, 5);
  // West, south, east, north, in the order pmtilesInfo stores them.
  EXPECT_EQ(w->bounds, (std::vector<double>{-10.5, 35, 5, 45.25}));
  EXPECT_EQ(find(list, "relief.pmtiles")->encoding, "terrarium");
  // File order.
  EXPECT_EQ(list.front().file, "Big-TRAIL-Map.pmtiles");
}

// Shows how manifest items match files: by kind and by the last element of dest, with the later of
// two items winning.
TEST_F(MapList, ManifestItemsNameTheirFiles) {
  testkit::writeFile(root_ / "kit.json", R"({"kit_version":1,"name":"k","items":[
    {"id":"old","kind":"extract","dest":"maps/home.pmtiles","title":"Old"},
    {"id":"home-trails","kind":"extract","dest":"maps/home.pmtiles","title":"Home trails",
     "layer":"trails","bbox":[1,2,3,4]},
    {"id":"zim","kind":"zim","dest":"maps/world.pmtiles","title":"Not a map item"},
    {"id":"w","kind":"pmtiles","dest":"maps/sub/w.pmtiles","title":"World","layer":"basemap"}]})");
  // A PNG with this name and no encoding would be classed as raster, so the "trails" expected
  // below can come only from the manifest.
  archive("home.pmtiles", kPMTilePNG);
  archive("world.pmtiles", kPMTileMVT);
  archive("w.pmtiles", kPMTilePNG);
  auto list = listMaps(*kit_);
  ASSERT_EQ(list.size(), 3u);
  const MapInfo* home = find(list, "home.pmtiles");
  EXPECT_EQ(home->id, "home-trails");
  EXPECT_EQ(home->title, "Home trails");
  EXPECT_EQ(home->layer, "trails");  // the item's own, not classified
  // The zim item names this very file, but its kind is not a map kind, so the title falls back to
  // the file name.
  EXPECT_EQ(find(list, "world.pmtiles")->title, "world");
  EXPECT_EQ(find(list, "world.pmtiles")->layer, "basemap");
  EXPECT_EQ(find(list, "w.pmtiles")->layer, "basemap");  // by the last element of dest
  EXPECT_EQ(find(list, "w.pmtiles")->id, "w");
}

// A broken manifest and broken archives must not empty the list; only files with another ending
// are left out.
TEST_F(MapList, UnreadableArchivesAndOddFiles) {
  testkit::writeFile(root_ / "kit.json", "{not json");
  testkit::writeFile(root_ / "maps/broken-dem.pmtiles", "not an archive");
  // Seven bytes: the magic is right, but the header is cut short, so parsing cannot succeed.
  testkit::writeFile(root_ / "maps/broken.pmtiles", "PMTiles");
  testkit::writeFile(root_ / "maps/notes.txt", "x");
  testkit::writeFile(root_ / "maps/a.pmtiles.part", "x");
  auto list = listMaps(*kit_);
  ASSERT_EQ(list.size(), 2u);
  // The hyphen sorts before the dot, which puts "broken-dem.pmtiles" ahead of "broken.pmtiles".
  EXPECT_EQ(list[0].file, "broken-dem.pmtiles");
  // With no header to go by, the "dem" in the name decides; the other file has no such hint and
  // becomes raster.
  EXPECT_EQ(list[0].layer, "terrain");
  EXPECT_EQ(list[1].layer, "raster");
  EXPECT_EQ(list[1].maxzoom, 0);
  EXPECT_TRUE(list[1].bounds.empty());
  EXPECT_DOUBLE_EQ(list[1].sizeMb, 7 / 1e6);
  // Written without the members that have nothing to say.
  json::Json j = json::encode(list[1]);
  // Zooms appear even when 0, while tile_type, bounds, encoding and layers are declared omitEmpty
  // and drop out.
  EXPECT_EQ(
      json::dumpCompact(j),
      R"({"id":"broken","title":"broken","file":"broken.pmtiles","url":"/maps/broken.pmtiles",)"
      R"("tiles":"/tiles/broken.pmtiles/{z}/{x}/{y}","size_mb":7e-06,"layer":"raster",)"
      R"("minzoom":0,"maxzoom":0})");
}

// Runs metadata blocks of several kinds through listMaps, rewriting the same file for each case.
TEST_F(MapList, Metadata) {
  struct Case {
    const char* name;
    std::string stored;  // the metadata block as stored
    uint8_t compression;
    const char* encoding;
    std::vector<std::string> layers;
  };
  const std::string meta = R"({"encoding":"terrarium","vector_layers":[{"id":"a"}]})";
  // A name before :: is looked up among namespaces and types only, so the variable gz does not
  // hide the namespace.
  const std::string gz = gz::gzip(meta);
  // The cut case loses 6 bytes of the 8-byte gzip trailer. The compressed data is still complete,
  // so the partial output holds the whole JSON. The last case is valid JSON, so only its size can
  // explain the empty result.
  const Case cases[] = {
      {"gzip", gz, kPMCompressionGzip, "terrarium", {"a"}},
      {"plain", meta, kPMCompressionNone, "terrarium", {"a"}},
      {"not gzip after all", meta, kPMCompressionGzip, "terrarium", {"a"}},
      {"cut gzip", gz.substr(0, gz.size() - 6), kPMCompressionGzip, "terrarium", {"a"}},
      {"not json", "<xml/>", kPMCompressionNone, nullptr, {}},
      {"encoding not text", R"({"encoding":5})", kPMCompressionNone, nullptr, {}},
      {"too large",
       R"({"encoding":"terrarium","pad":")" + std::string(4'194'304, 'x') + "\"}",
       kPMCompressionNone,
       nullptr,
       {}},
  };
  for (const auto& c : cases) {
    // The file is put together by hand because writeArchive gzips its metadata whatever the case
    // asks for.
    pmHeader h;
    h.tileType = kPMTilePNG;
    h.internalCompression = c.compression;
    // The metadata starts right behind the 127 header bytes; no directory or tile data is needed,
    // since pmtilesInfo reads neither.
    h.metadataOffset = 127;
    h.metadataLength = c.stored.size();
    testkit::writeFile(root_ / "maps/m.pmtiles", h.bytes() + c.stored);
    auto list = listMaps(*kit_);
    ASSERT_EQ(list.size(), 1u);
    // A null expectation is turned into empty text, as a string must not be compared with a null
    // pointer.
    EXPECT_EQ(list[0].encoding, c.encoding ? c.encoding : "") << c.name;
    EXPECT_EQ(list[0].layers, c.layers) << c.name;
  }
}

// Checks the bytes a client gets. The archive is written between two requests to the same server,
// which shows that the list is built anew for each.
TEST_F(MapList, Endpoint) {
  http::testing::TestServer server(
      [this](http::Request& r, http::ResponseWriter& w) { handleMaps(*kit_, r, w); });
  auto empty = testkit::httpRequest(server.port(), "GET", "/api/maps");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, "[]\n");
  archive("my map.pmtiles", kPMTileMVT);
  // A POST gets the same answer as a GET, since the handler ignores the request.
  auto r = testkit::httpRequest(server.port(), "POST", "/api/maps");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find(R"("url":"/maps/my%20map.pmtiles")"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find(R"("tiles":"/tiles/my%20map.pmtiles/{z}/{x}/{y}")"), std::string::npos);
}

}  // namespace
}  // namespace stash
