// The PMTiles codec: header fields and rounding, tile ids, the directory
// encoding, the root/leaf split, and hostile input that must fail cleanly.

#include "maps/pmtiles.h"

#include <gtest/gtest.h>

#include <random>

#include "core/base/gzip.h"
#include "maps/byte_cursor.h"

namespace stash {
namespace {

// Spells out an expected directory number by number, so that encodeDir is compared with the layout
// and not with its own output.
std::string varints(std::initializer_list<uint64_t> vs) {
  byteWriter w;
  for (auto v : vs)
    w.varint(v);
  return w.take();
}

// A header whose sections follow one another without gaps: 127 + 300 = 427, + 20 = 447, + 1000 =
// 1447. The data length needs more than 32 bits, and the centre lies half a stored unit either
// side of zero to exercise rounding.
pmHeader sampleHeader() {
  pmHeader h;
  h.rootOffset = 127;
  h.rootLength = 300;
  h.metadataOffset = 427;
  h.metadataLength = 20;
  h.leafOffset = 447;
  h.leafLength = 1000;
  h.dataOffset = 1447;
  h.dataLength = 1ull << 40;
  h.addressedTiles = 5;
  h.tileEntries = 4;
  h.tileContents = 3;
  h.clustered = true;
  h.internalCompression = kPMCompressionGzip;
  h.tileCompression = kPMCompressionNone;
  h.tileType = kPMTilePNG;
  h.minZoom = 2;
  h.maxZoom = 14;
  h.minLon = -122.4194155;
  h.minLat = -85.0511;
  h.maxLon = 179.9999999;
  h.maxLat = 85.0511;
  h.centerZoom = 7;
  h.centerLon = 0.00000005;
  h.centerLat = -0.00000005;
  return h;
}

// Reads fields at the offsets of the table in pmtiles.h as well as through parsePMHeader, because
// a round trip alone would miss a mistake made alike in writing and parsing.
TEST(PMHeader, RoundTripAndLayout) {
  pmHeader h = sampleHeader();
  std::string b = h.bytes();
  ASSERT_EQ(b.size(), 127u);
  EXPECT_EQ(b.substr(0, 7), "PMTiles");
  EXPECT_EQ(b[7], 3);
  byteReader r(b);
  EXPECT_EQ(r.le(8, 8), 127u);
  EXPECT_EQ(r.le(64, 8), 1ull << 40);
  EXPECT_EQ(r.le(96, 1), 1u);
  EXPECT_EQ(r.le(99, 1), kPMTilePNG);
  EXPECT_EQ(static_cast<int32_t>(r.le(102, 4)), -1224194155);
  EXPECT_EQ(static_cast<int32_t>(r.le(119, 4)), 1);   // 0.5 away from zero
  EXPECT_EQ(static_cast<int32_t>(r.le(123, 4)), -1);  // -0.5 away from zero
  auto back = parsePMHeader(b);
  ASSERT_TRUE(back) << back.error().message;
  // Compares bytes rather than every field, since rounding changes the centre: 0.00000005 is
  // stored as 1 and comes back as 0.0000001.
  EXPECT_EQ(back->bytes(), b);
  EXPECT_EQ(back->minLon, -122.4194155);
  EXPECT_EQ(back->maxLon, 179.9999999);
  EXPECT_EQ(back->dataLength, 1ull << 40);
  EXPECT_TRUE(back->clustered);
  EXPECT_EQ(back->minZoom, 2);
  EXPECT_EQ(back->centerZoom, 7);
}

// Halves tell the rounding rule apart: 0.00000025 is 2.5 units and must become 3, where rounding
// to even would give 2. Degrees far out of range must stop at the 32-bit limits instead of
// wrapping.
TEST(PMHeader, CoordinateRounding) {
  struct Case {
    double deg;
    int32_t stored;
  };
  const Case cases[] = {{-122.4194155, -1224194155},
                        {0.00000005, 1},
                        {-0.00000005, -1},
                        {0.00000025, 3},
                        {0.00000014, 1},
                        {1e9, INT32_MAX},
                        {-1e9, INT32_MIN}};
  for (const auto& c : cases) {
    pmHeader h;
    h.minLon = c.deg;
    const std::string bytes = h.bytes();  // the reader only views it
    byteReader r(bytes);
    EXPECT_EQ(static_cast<int32_t>(r.le(102, 4)), c.stored) << c.deg;
  }
}

// Each case spoils one thing in a good header, such as a single missing byte, so the message can
// only come from that change.
TEST(PMHeader, Refusals) {
  std::string good = sampleHeader().bytes();
  struct Case {
    std::string data;
    const char* want;
  };
  std::string v2 = good;
  v2[7] = 2;
  std::string wrongMagic = good;
  wrongMagic[0] = 'p';
  const Case cases[] = {{good.substr(0, 126), "not a PMTiles archive"},
                        {"", "not a PMTiles archive"},
                        {wrongMagic, "not a PMTiles archive"},
                        {v2, "PMTiles version 2 not supported"}};
  for (const auto& c : cases) {
    auto h = parsePMHeader(c.data);
    ASSERT_FALSE(h) << c.want;
    EXPECT_EQ(h.error().message, c.want);
  }
  // Byte 96 counts as clustered only when exactly 1.
  std::string odd = good;
  odd[96] = 2;
  EXPECT_FALSE(parsePMHeader(odd)->clustered);
}

// Zoom 1 shows the curve's order: 0/0, 0/1, 1/1, 1/0. For 3/4/2 the lower zooms take 1 + 4 + 16 =
// 21 ids, and the three bits of the coordinates add 48, 4 and 2, which makes 75.
TEST(TileID, KnownIdsAndInverse) {
  struct Case {
    uint8_t z;
    uint32_t x, y;
    uint64_t id;
  };
  const Case cases[] = {{0, 0, 0, 0}, {1, 0, 0, 1}, {1, 0, 1, 2},  {1, 1, 1, 3},
                        {1, 1, 0, 4}, {2, 0, 0, 5}, {2, 3, 3, 15}, {3, 4, 2, 75}};
  for (const auto& c : cases) {
    EXPECT_EQ(zxyToID(c.z, c.x, c.y), c.id) << int(c.z) << "/" << c.x << "/" << c.y;
    auto back = idToZxy(c.id);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (tileZXY{c.z, c.x, c.y}));
  }
  // 4^32 does not fit 64 bits and counts as 0, so the subtraction wraps to the largest value. The
  // result is the first id after zoom 31, which idToZxy must refuse.
  EXPECT_EQ(firstTileID(32), (uint64_t(0) - 1) / 3);
  EXPECT_FALSE(idToZxy(firstTileID(32)));
}

// The ids of a zoom's n × n tiles must fall in a range of exactly n × n values without repeating,
// which proves that each id is used once. At zoom 4 that is 256 tiles on ids 85 to 340.
TEST(TileID, EveryTileOfAZoomOnceAndBackAgain) {
  for (uint8_t z : {4, 7}) {
    const uint32_t n = 1u << z;
    std::vector<bool> seen(size_t{n} * n);
    for (uint32_t x = 0; x < n; x++) {
      for (uint32_t y = 0; y < n; y++) {
        uint64_t id = zxyToID(z, x, y);
        ASSERT_GE(id, firstTileID(z));
        ASSERT_LT(id, firstTileID(z + 1));
        ASSERT_FALSE(seen[id - firstTileID(z)]);
        seen[id - firstTileID(z)] = true;
        ASSERT_EQ(*idToZxy(id), (tileZXY{z, x, y}));
      }
    }
  }
  // The largest corners still round-trip.
  for (uint8_t z : {20, 26, 31}) {
    // The highest coordinate of the zoom. Besides the corners, m / 3 and m / 5 give alternating
    // bit patterns, 0x55555 and 0x33333 at zoom 20, so that the curve turns differently from bit
    // to bit.
    uint32_t m = static_cast<uint32_t>((uint64_t{1} << z) - 1);
    for (auto [x, y] : {std::pair{0u, m}, {m, 0u}, {m, m}, {m / 3, m / 5}})
      EXPECT_EQ(*idToZxy(zxyToID(z, x, y)), (tileZXY{z, x, y}));
  }
}

TEST(Directory, EncodingMatchesTheLayout) {
  std::vector<pmEntry> es = {{5, 0, 100, 1}, {6, 100, 50, 2}};
  // Read by columns: count 2, id deltas 5 and 1, run lengths 1 and 2, lengths 100 and 50, then
  // offsets 0 + 1 = 1 and 0, because 100 is where the first entry ends.
  EXPECT_EQ(encodeDir(es), varints({2, 5, 1, 1, 2, 100, 50, 1, 0}));
  // An offset that does not follow on is written + 1; a first offset of 0 as 1.
  std::vector<pmEntry> gap = {{0, 0, 10, 1}, {1, 20, 10, 1}, {2, 30, 5, 0}};
  // The second entry starts at 20 although the first ends at 10, so it is written as 21; the third
  // starts at 20 + 10 = 30 and is written as 0.
  EXPECT_EQ(encodeDir(gap), varints({3, 0, 1, 1, 1, 1, 0, 10, 10, 5, 1, 21, 0}));
  for (const auto& list : {es, gap, std::vector<pmEntry>{}}) {
    auto back = deserializeDir(serializeDir(list), kPMCompressionGzip);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, list);
    auto raw = deserializeDir(encodeDir(list), kPMCompressionNone);
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, list);
    // An archive that does not specify its compression is read as uncompressed.
    EXPECT_EQ(*deserializeDir(encodeDir(list), kPMCompressionUnknown), list);
  }
  // Bytes after the last offset are ignored.
  EXPECT_EQ(*deserializeDir(encodeDir(es) + "junk", kPMCompressionNone), es);
}

TEST(Directory, HostileInput) {
  // Every 0xff byte carries seven bits and says that another byte follows, so ten of them already
  // claim 70 bits.
  std::string tenFF(10, '\xff');
  struct Case {
    const char* name;
    std::string data;
    uint8_t compression;
    const char* want;
  };
  // The limits are tested just past their edge: 50,000,001 entries is one too many, and 2^32 is
  // the first run length that needs 33 bits. A null want checks only that decoding fails, leaving
  // the message open.
  const Case cases[] = {
      {"too many entries", varints({50'000'001}), kPMCompressionNone, "directory too large"},
      {"count claims more than present", varints({1000, 1, 2}), kPMCompressionNone,
       "directory: unexpected end of data"},
      {"empty", "", kPMCompressionNone, "directory: unexpected end of data"},
      {"varint past 64 bits", varints({1}) + tenFF + "\x01", kPMCompressionNone,
       "directory: varint overflows 64 bits"},
      {"run length past 32 bits", varints({1, 0, 1ull << 32, 1, 1}), kPMCompressionNone,
       "directory: run length 4294967296 out of range"},
      {"length past 32 bits", varints({1, 0, 1, 1ull << 33, 1}), kPMCompressionNone,
       "directory: length 8589934592 out of range"},
      {"brotli", varints({0}), kPMCompressionBrotli, "directory compression 3 not supported"},
      {"zstd", varints({0}), kPMCompressionZstd, "directory compression 4 not supported"},
      {"not gzip", varints({0}), kPMCompressionGzip, nullptr},
      {"cut gzip", gz::gzip(encodeDir({{1, 2, 3, 4}})).substr(0, 12), kPMCompressionGzip,
       "gzip: unexpected end of data"},
      {"gzip bomb", gz::gzip(std::string(kPMMaxDirBytes + 10, '\x80')), kPMCompressionGzip,
       "directory too large"},
  };
  for (const auto& c : cases) {
    auto d = deserializeDir(c.data, c.compression);
    ASSERT_FALSE(d) << c.name;
    if (c.want) {
      EXPECT_EQ(d.error().message, c.want) << c.name;
    }
  }
}

// The fixed seed makes a failing round repeatable. Results are dropped, because damaged bytes may
// still decode to some valid directory; the test is that decoding returns. Damage is done before
// compressing, so the gzip layer stays intact and the directory decoder sees the bad bytes in both
// calls.
TEST(Directory, RandomBytesNeverCrash) {
  std::mt19937 rng(12345);
  std::string valid = encodeDir({{0, 0, 10, 1}, {7, 10, 20, 3}, {90, 5000, 1, 0}});
  for (int i = 0; i < 20000; i++) {
    std::string d = valid;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; k++)
      d[rng() % d.size()] = static_cast<char>(rng());
    if (rng() % 3 == 0)
      d.resize(rng() % d.size());
    (void)deserializeDir(d, kPMCompressionNone);
    (void)deserializeDir(gz::gzip(d), kPMCompressionGzip);
  }
}

// Makes n single-tile entries with ids step apart and lengths from 100 to 999. Encoded sizes
// depend on these numbers, and the tests below need 100 entries to fit in a root and 20,000 not
// to.
std::vector<pmEntry> runOfTiles(size_t n, uint64_t step = 1) {
  std::vector<pmEntry> es;
  uint64_t off = 0;
  for (size_t i = 0; i < n; i++) {
    uint32_t len = 100 + static_cast<uint32_t>((i * 7919) % 900);
    // Scattered offsets keep the encoding from compressing away.
    es.push_back({i * step, (i * 2654435761u) % 100'000'000, len, 1});
    off += len;
  }
  return es;
}

TEST(BuildDirs, SmallDirectoriesHaveNoLeaves) {
  auto es = runOfTiles(100);
  auto d = buildDirs(es);
  EXPECT_TRUE(d.leaves.empty());
  EXPECT_EQ(d.root, serializeDir(es));
}

TEST(BuildDirs, LeavesOf4096) {
  for (size_t n : {20'000u}) {
    auto es = runOfTiles(n, 3);
    // Without this the split would not be exercised and the checks below would mean nothing.
    ASSERT_GT(serializeDir(es).size(), kPMRootBudget);
    auto d = buildDirs(es);
    ASSERT_FALSE(d.leaves.empty());
    ASSERT_LE(d.root.size(), kPMRootBudget);
    auto root = deserializeDir(d.root, kPMCompressionGzip);
    ASSERT_TRUE(root);
    std::vector<pmEntry> all;
    uint64_t expectOffset = 0;
    // The leaves must lie end to end from offset 0, each root entry carrying the first id of its
    // leaf. Joined in root order they must give back the whole list: four groups of 4096 and one
    // of 3616 make 20,000.
    for (const auto& e : *root) {
      EXPECT_EQ(e.runLength, 0u);
      EXPECT_EQ(e.offset, expectOffset);
      expectOffset += e.length;
      auto leaf =
          deserializeDir(std::string_view(d.leaves).substr(e.offset, e.length), kPMCompressionGzip);
      ASSERT_TRUE(leaf);
      EXPECT_EQ(leaf->front().tileID, e.tileID);
      for (const auto& le : *leaf)
        EXPECT_NE(le.runLength, 0u);  // leaves never point to leaves
      all.insert(all.end(), leaf->begin(), leaf->end());
    }
    EXPECT_EQ(expectOffset, d.leaves.size());
    EXPECT_EQ(all, es);
    EXPECT_EQ(root->size(), 5u);  // 4096-entry groups, the last shorter
  }
}

}  // namespace
}  // namespace stash
