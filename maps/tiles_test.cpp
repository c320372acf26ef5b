// The tile server over archives made here: vector and raster, gzip and
// plain tiles, with and without leaves, clustered or not; bad paths and
// coordinates; replaced and broken archives.

#include "maps/tiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/base/gzip.h"
#include "core/base/http_testing.h"
#include "core/base/strf.h"
#include "core/testkit/testkit.h"
#include "maps/mix_bits.h"
#include "maps/pm_writer.h"
#include "maps/setup.h"

namespace stash {
namespace {

using testkit::RawResponse;

// Exercises the tile endpoint end to end: archives are written into a temporary kit, fetched over
// HTTP from a test server, and compared with the bytes they were made from. Tile contents are
// derived from the tile id, so a look-up that lands on the wrong entry shows up as a wrong body.
// Some tests also open the archive through the same cache the server uses, to check its
// directories or to tell a read error from an absent tile, which the HTTP status does not
// separate. Damaged archives are put together by hand from a header, directories and four data
// bytes.
std::string tileBytes(uint64_t id) {
  return strf("tile-%llu", static_cast<unsigned long long>(id));
}

// Gives each test its own directory, kit and server. The helpers write archives under maps/ and
// fetch paths from the server.
class Tiles : public ::testing::Test {
 protected:
  Tiles() : kit_(newKit(root_.path())) {
    setupMaps(*kit_);
    http::Router rt;
    rt.handle("/tiles/",
              [this](http::Request& r, http::ResponseWriter& w) { handleTiles(*kit_, r, w); });
    server_ = std::make_unique<http::testing::TestServer>(rt);
  }
  // An archive in maps/ of every tile of zooms 0..maxZoom, each "tile-<id>".
  void writeArchive(const std::string& name, int maxZoom, uint8_t type, uint8_t compression,
                    bool clustered = true, std::function<std::string(uint64_t)> bytes = tileBytes) {
    std::vector<pmTile> tiles;
    // Ids count upward through the zooms, so stopping at the first id of the next zoom takes in
    // whole zooms: for maxZoom 2 that is 1 + 4 + 16 = 21 tiles.
    for (uint64_t id = 0; id < firstTileID(maxZoom + 1); id++)
      tiles.push_back({id, bytes(id)});
    writeTiles(name, std::move(tiles), type, compression, clustered);
  }
  void writeTiles(const std::string& name, std::vector<pmTile> tiles, uint8_t type,
                  uint8_t compression, bool clustered = true) {
    pmWriteOptions o;
    o.header.tileType = type;
    o.header.tileCompression = compression;
    o.clustered = clustered;
    auto a = stash::writeArchive(std::move(tiles), o);
    // A failed assertion here leaves only this helper; the calling test runs on and fails again at
    // its own checks.
    ASSERT_TRUE(a) << a.error().message;
    testkit::writeFile(root_ / ("maps/" + name), *a);
  }
  RawResponse get(const std::string& target) {
    return testkit::httpRequest(server_->port(), "GET", target).value_or(RawResponse{});
  }

  // Declaration order matters: the kit is built on the directory's path and the server's handler
  // uses the kit, so the server must be the first to be destroyed and the directory the last.
  testkit::TempDir root_;
  std::unique_ptr<Kit> kit_;
  std::unique_ptr<http::testing::TestServer> server_;
};

TEST_F(Tiles, VectorGzipTilesWithHeaders) {
  // The archive writer gets tiles that are gzipped already; the compression value only labels them
  // in the header.
  writeArchive("world.pmtiles", 2, kPMTileMVT, kPMCompressionGzip, true,
               [](uint64_t id) { return gz::gzip(tileBytes(id)); });
  // The extension is optional and has no influence on the type, which comes from the archive's
  // header.
  for (const char* path : {"/tiles/world.pmtiles/0/0/0", "/tiles/world.pmtiles/0/0/0.pbf",
                           "/tiles/world.pmtiles/0/0/0.mvt"}) {
    auto r = get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("content-type"), "application/x-protobuf");
    EXPECT_EQ(r.header("content-encoding"), "gzip");
    EXPECT_EQ(r.header("cache-control"), "public, max-age=86400");
    // Sent as stored, not decompressed and not compressed again.
    EXPECT_EQ(r.body, gz::gzip(tileBytes(0))) << path;
  }
  // The last column and row of zoom 2, to show that the coordinates reach the id and not just the
  // first entry.
  auto r = get("/tiles/world.pmtiles/2/3/3");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(*gz::gunzip(r.body, 100), tileBytes(zxyToID(2, 3, 3)));
}

TEST_F(Tiles, ContentTypeByTileType) {
  struct Case {
    uint8_t type;
    const char* want;
  };
  const Case cases[] = {{kPMTilePNG, "image/png"},   {kPMTileJPEG, "image/jpeg"},
                        {kPMTileWebP, "image/webp"}, {kPMTileAVIF, "image/avif"},
                        {kPMTileUnknown, nullptr},   {9, nullptr}};
  for (const auto& c : cases) {
    // One file per type, so no case is answered from an archive cached by an earlier one.
    std::string name = strf("t%d.pmtiles", c.type);
    writeArchive(name, 0, c.type, kPMCompressionNone);
    auto r = get("/tiles/" + name + "/0/0/0");
    EXPECT_EQ(r.status, 200);
    // Without a known type the server's own guess from the bytes stands.
    if (c.want) {
      EXPECT_EQ(r.header("content-type"), c.want) << int(c.type);
    } else {
      EXPECT_EQ(r.header("content-type").find("image/"), std::string::npos);
    }
    EXPECT_EQ(r.header("content-encoding"), "");
    EXPECT_EQ(r.body, tileBytes(0));
  }
}

TEST_F(Tiles, LeavesClusteredOrNot) {
  // 8 zooms, 21845 distinct tiles: enough entries for leaf directories.
  for (bool clustered : {true, false}) {
    std::string name = clustered ? "c.pmtiles" : "u.pmtiles";
    // Appends 0 to 396 filler bytes depending on the id, so tile lengths vary irregularly and the
    // directories have uneven values to encode.
    writeArchive(name, 7, kPMTilePNG, kPMCompressionNone, clustered,
                 [](uint64_t id) { return tileBytes(id) + std::string(mixBits(id) % 397, 'x'); });
    auto a = openArchive(archivesOf(*kit_), root_ / ("maps/" + name));
    ASSERT_TRUE(a) << a.error().message;
    // Without this check the test could pass on an archive whose entries all fit in the root, and
    // the leaf path would go untested.
    ASSERT_GT((*a)->h.leafLength, 0u);
    EXPECT_EQ((*a)->h.clustered, clustered);
    // Zoom 0, corners of zooms 3 and 6 and one inner tile, spread over the id range so that
    // different parts of the directories are used.
    for (auto [z, x, y] : {std::tuple{0, 0, 0}, {3, 7, 7}, {6, 63, 0}, {6, 0, 63}, {5, 17, 22}}) {
      uint64_t id = zxyToID(z, x, y);
      auto r = get(strf("/tiles/%s/%d/%d/%d.png", name.c_str(), z, x, y));
      EXPECT_EQ(r.status, 200) << name << " " << z << "/" << x << "/" << y;
      EXPECT_EQ(r.body, tileBytes(id) + std::string(mixBits(id) % 397, 'x'));
    }
    // Past the archive's zooms the tile is simply absent.
    EXPECT_EQ(get("/tiles/" + name + "/8/1/1").status, 204);
  }
}

TEST_F(Tiles, RunsAndAbsentTiles) {
  // Ids 10..14 share one content (a run of 5), 15 is absent, 16 present.
  std::vector<pmTile> tiles;
  for (uint64_t id = 10; id < 15; id++)
    tiles.push_back({id, "same"});
  tiles.push_back({16, "other"});
  writeTiles("runs.pmtiles", tiles, kPMTilePNG, kPMCompressionNone);
  auto a = openArchive(archivesOf(*kit_), root_ / "maps/runs.pmtiles");
  ASSERT_TRUE(a);
  // Six tiles but two entries: the five equal neighbours were folded into one run, and 16 stands
  // alone after the gap.
  ASSERT_EQ((*a)->root.size(), 2u);
  EXPECT_EQ((*a)->root[0].runLength, 5u);
  for (uint64_t id = 10; id < 15; id++) {
    auto t = idToZxy(id).value();
    auto r = get(strf("/tiles/runs.pmtiles/%d/%u/%u", t.z, t.x, t.y));
    EXPECT_EQ(r.status, 200) << id;
    EXPECT_EQ(r.body, "same");
  }
  // Id 15 directly follows the run, so it catches a run check that is off by one: 15 - 10 = 5 is
  // not below 5.
  auto absent = idToZxy(15).value();
  auto r = get(strf("/tiles/runs.pmtiles/%d/%u/%u", absent.z, absent.x, absent.y));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("content-type"), "");
  EXPECT_EQ(r.header("cache-control"), "");
  EXPECT_EQ(get("/tiles/runs.pmtiles/0/0/0").status, 204);  // before the first entry
}

TEST_F(Tiles, BadPathsAndCoordinates) {
  writeArchive("world.pmtiles", 3, kPMTilePNG, kPMCompressionNone);
  // Both files exist, so the results expected for them below come from the path rules and not from
  // a missing file.
  testkit::writeFile(root_ / "maps/world.mbtiles", "x");
  testkit::writeFile(root_ / "outside.pmtiles", "x");
  struct Case {
    const char* path;
    int want;
  };
  // Zoom 3 has columns and rows 0 to 7, so 7 is the last good value and 8 the first bad one. Zoom
  // 30 is the highest accepted; it passes the checks and gives 204 because the archive stops at
  // zoom 3, while 31 is refused with 404.
  const Case cases[] = {
      {"/tiles/world.pmtiles/3/7/7", 200},
      {"/tiles/world.pmtiles/3/8/0", 404},
      {"/tiles/world.pmtiles/3/0/8", 404},
      {"/tiles/world.pmtiles/31/0/0", 404},
      {"/tiles/world.pmtiles/30/0/0", 204},
      {"/tiles/world.pmtiles/0/0/-1", 404},
      {"/tiles/world.pmtiles/-1/0/0", 404},
      {"/tiles/world.pmtiles/99999999999999999999999/0/0", 404},
      {"/tiles/world.pmtiles/3/99999999999999999999999/0", 404},
      {"/tiles/world.pmtiles/0/0/0/extra", 404},
      {"/tiles/world.pmtiles/0/0", 404},
      {"/tiles/world.pmtiles/0/0/0.PBF", 404},
      {"/tiles/world.pmtiles/0/0/0.", 404},
      {"/tiles/world.mbtiles/0/0/0", 404},
      {"/tiles/missing.pmtiles/0/0/0", 404},
      {"/tiles/sub%2Fworld.pmtiles/0/0/0", 404},
      // The router sends paths with ".." to their clean form, outside /tiles/.
      {"/tiles/..%2Foutside.pmtiles/0/0/0", 301},
      {"/tiles/%2E%2E%2Foutside.pmtiles/0/0/0", 301},
      {"/tiles/x/../world.pmtiles/0/0/0", 301},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, c.want) << c.path;
    if (c.want == 404) {
      EXPECT_EQ(r.body, "404 page not found\n") << c.path;
    }
  }
}

TEST_F(Tiles, ReplacedArchiveIsReopened) {
  writeArchive("world.pmtiles", 1, kPMTilePNG, kPMCompressionNone);
  // Besides checking the tile, this request puts the old archive in the cache, so the later one
  // has something to replace. Tile 1/1/1 has id 3: zoom 1 starts at id 1 and the curve visits
  // (0,0), (0,1), (1,1), (1,0).
  EXPECT_EQ(get("/tiles/world.pmtiles/1/1/1").body, tileBytes(3));
  auto before = openArchive(archivesOf(*kit_), root_ / "maps/world.pmtiles").value();
  // Replaced the way the extract and the demo set-up do it: by a rename.
  writeArchive("world.pmtiles.new", 1, kPMTilePNG, kPMCompressionNone, true,
               [](uint64_t id) { return "new-" + tileBytes(id); });
  // Sets the modification time five seconds past the old one, so the stamps differ even when both
  // files are written within one clock tick. The access time is left alone.
  struct timespec ts[2] = {{0, UTIME_OMIT}, {before->stamp.mod.tv_sec + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "maps/world.pmtiles.new").c_str(), ts, 0), 0);
  ASSERT_EQ(
      ::rename((root_ / "maps/world.pmtiles.new").c_str(), (root_ / "maps/world.pmtiles").c_str()),
      0);
  EXPECT_EQ(get("/tiles/world.pmtiles/1/1/1").body, "new-" + tileBytes(3));
  // The old archive stays usable for a look-up that still holds it.
  EXPECT_EQ(before->tile(1, 1, 1).value().value(), tileBytes(3));
}

TEST_F(Tiles, BrokenArchives) {
  // Directories stored without compression, so a leaf can point at itself.
  auto make = [&](const std::string& name, const std::vector<pmEntry>& root,
                  const std::string& leaves, uint64_t rootLengthOverride = 0) {
    std::string r = encodeDir(root);
    pmHeader x;
    x.tileType = kPMTilePNG;
    x.internalCompression = kPMCompressionNone;
    // The sections lie back to back: a 127-byte header, the root directory, the leaves, then the
    // four bytes "data". An override of 0 means the root's real length.
    x.rootOffset = 127;
    x.rootLength = rootLengthOverride ? rootLengthOverride : r.size();
    x.leafOffset = 127 + r.size();
    x.leafLength = leaves.size();
    x.dataOffset = x.leafOffset + leaves.size();
    x.dataLength = 4;
    testkit::writeFile(root_ / ("maps/" + name), x.bytes() + r + leaves + "data");
  };
  // Entries are tile id, offset, length, run length. This one maps id 0 to all four data bytes and
  // shows that the hand-made layout itself can be read.
  make("good.pmtiles", {{0, 0, 4, 1}}, "");
  make("rootpast.pmtiles", {{0, 0, 4, 1}}, "", 1ull << 40);
  // Run length 0 makes this a leaf pointer, and its offset of 1000 lies far beyond the small file.
  make("leafpast.pmtiles", {{0, 1000, 50, 0}}, "");
  // One pointer to offset 0 with its own length (5 bytes as varints).
  const std::string self = encodeDir({{0, 0, 5, 0}});
  ASSERT_EQ(self.size(), 5u);
  make("cycle.pmtiles", {{0, 0, 5, 0}}, self);
  // Every byte has the varint continuation bit set, so the first number never ends and decoding
  // the leaf fails.
  make("badleaf.pmtiles", {{0, 0, 5, 0}}, "\xff\xff\xff\xff\xff");
  // 2^62 plus the data offset still fits in 64 bits, so the file size check has to refuse it.
  make("tilepast.pmtiles", {{0, 1ull << 62, 4, 1}}, "");
  // Here adding the data offset would wrap around to a small number, so the check made before the
  // addition has to refuse it.
  make("tilewrap.pmtiles", {{0, UINT64_MAX - 10, 4, 1}}, "");
  // Shorter than a header, whereas the next file is long enough for one but holds no valid header.
  testkit::writeFile(root_ / "maps/short.pmtiles", "PMTiles\x03");
  testkit::writeFile(root_ / "maps/junk.pmtiles", std::string(200, 'z'));

  EXPECT_EQ(get("/tiles/good.pmtiles/0/0/0").body, "data");
  EXPECT_FALSE(openArchive(archivesOf(*kit_), root_ / "maps/rootpast.pmtiles"));
  // These fail while being opened, which gives 404. The next group opens properly and fails only
  // during the look-up, which gives 204.
  for (const char* name : {"rootpast", "short", "junk"})
    EXPECT_EQ(get(strf("/tiles/%s.pmtiles/0/0/0", name)).status, 404) << name;
  for (const char* name : {"leafpast", "cycle", "badleaf", "tilepast", "tilewrap"})
    EXPECT_EQ(get(strf("/tiles/%s.pmtiles/0/0/0", name)).status, 204) << name;
  auto cycle = openArchive(archivesOf(*kit_), root_ / "maps/cycle.pmtiles").value();
  EXPECT_EQ(cycle->tile(0, 0, 0).value(), std::nullopt);  // gave up after 4 levels
  // Asked directly, the archive reports an error here and not an absent tile, a difference the 204
  // above hides.
  auto leafpast = openArchive(archivesOf(*kit_), root_ / "maps/leafpast.pmtiles").value();
  EXPECT_FALSE(leafpast->tile(0, 0, 0));
}

TEST_F(Tiles, LeafCacheIsBounded) {
  // Enough leaves that reading every tile passes the cache's limit.
  std::vector<pmTile> tiles;
  // Zooms 0 to 8, 87381 tiles. Distinct contents keep neighbours from folding into runs, so each
  // tile needs an entry of its own.
  for (uint64_t id = 0; id < firstTileID(9); id++)
    tiles.push_back({id, tileBytes(id * 7919)});
  writeTiles("big.pmtiles", tiles, kPMTilePNG, kPMCompressionNone);
  auto a = openArchive(archivesOf(*kit_), root_ / "maps/big.pmtiles").value();
  size_t leaves = a->root.size();
  ASSERT_GT(leaves, 0u);
  size_t peak = 0;
  for (uint64_t id = 0; id < firstTileID(9); id += 37) {
    auto t = idToZxy(id).value();
    ASSERT_EQ(a->tile(t.z, t.x, t.y).value().value(), tileBytes(id * 7919));
    peak = std::max(peak, a->leaf.size());
  }
  // The cache is emptied only when it already holds more than the limit before an insertion: at
  // 256 leaves one more is added, and at 257 it is cleared first. The highest size is thus 257.
  EXPECT_LE(peak, kLeafCacheLimit + 1);
}

TEST_F(Tiles, ConcurrentLookups) {
  writeArchive("world.pmtiles", 6, kPMTileMVT, kPMCompressionNone);
  std::vector<std::thread> ts;
  // Threads only count mismatches; the single check comes after they have all been joined.
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; t++) {
    // t is captured by value because the loop changes it while the threads run.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        // Each thread starts at a different column and steps by 7, so requests overlap without
        // running in step: thread 2 at i = 10 asks for column (26 + 70) % 64 = 32, row 10.
        uint32_t x = static_cast<uint32_t>((t * 13 + i * 7) % 64),
                 y = static_cast<uint32_t>(i % 64);
        auto r = get(strf("/tiles/world.pmtiles/6/%u/%u", x, y));
        if (r.status != 200 || r.body != tileBytes(zxyToID(6, x, y)))
          bad++;
      }
    });
  }
  for (auto& t : ts)
    t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace stash
