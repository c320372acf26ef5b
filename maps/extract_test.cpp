// Region extracts against an in-process range server: the wanted tiles, the
// exact requests of a plan, resumption, lying servers and archives, and the
// fetch rows of extract items.

#include "maps/extract.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/base/fs.h"
#include "core/base/gzip.h"
#include "core/base/http_testing.h"
#include "core/base/httpc.h"
#include "core/base/strf.h"
#include "core/testkit/testkit.h"
#include "fetch/fetcher.h"
#include "maps/mix_bits.h"
#include "maps/pm_writer.h"
#include "maps/tiles.h"

namespace stash {
namespace {

using namespace std::chrono_literals;

// --- Tile ranges -------------------------------------------------------------

TEST(LonLatToTile, Cases) {
  struct Case {
    int z;
    double lon, lat;
    uint32_t x, y;
  };
  // The cases reach past the edges on purpose: longitude 180 at z1 would compute to column 2 and
  // is clamped to 1, and {-500, 500} at z2 lands in tile 0/0. For an inner point, z10 has 1024
  // columns, so longitude -122.4194 gives 57.5806 / 360 * 1024 = 163.8, column 163.
  const Case cases[] = {{0, 0, 0, 0, 0},
                        {1, -180, 85.0511, 0, 0},
                        {1, 180, -90, 1, 1},
                        {3, 179.9999999, -85.0511, 7, 7},
                        {10, -122.4194, 37.7749, 163, 395},
                        {14, 7.7491, 46.0207, 8544, 5827},
                        {2, -500, 500, 0, 0}};
  for (const auto& c : cases) {
    auto [x, y] = lonLatToTile(c.z, c.lon, c.lat);
    EXPECT_EQ(x, c.x) << c.z << " " << c.lon << " " << c.lat;
    EXPECT_EQ(y, c.y) << c.z << " " << c.lon << " " << c.lat;
  }
}

TEST(WantedRanges, Cases) {
  // Without a box: all ids from the first of minzoom to the first of maxzoom + 1.
  EXPECT_EQ(*wantedRanges(2, 4, {}), (std::vector<idRange>{{5, 341}}));
  // Three numbers make no box and are no error either: the result is the same as for an empty box,
  // here z0's single id.
  EXPECT_EQ(*wantedRanges(0, 0, {1, 2, 3}), (std::vector<idRange>{{0, 1}}));
  // The whole world is one range per zoom, not single ids.
  auto world = wantedRanges(3, 3, {-180, -85.0511, 180, 85.0511});
  ASSERT_TRUE(world);
  // Zooms 0 to 2 hold 1 + 4 + 16 = 21 tiles, so z3 starts at id 21 and its 64 tiles end before 85.
  EXPECT_EQ(*world, (std::vector<idRange>{{21, 85}}));
  // A box inside one tile at each zoom: one id per zoom.
  auto small = wantedRanges(0, 2, {1, 1, 2, 2});
  ASSERT_TRUE(small);
  std::vector<idRange> want = {
      {0, 1}, {zxyToID(1, 1, 0), zxyToID(1, 1, 0) + 1}, {zxyToID(2, 2, 1), zxyToID(2, 2, 1) + 1}};
  // The vectors are compared element by element, so the expected ranges must stand in ascending id
  // order as well.
  std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.start < b.start; });
  EXPECT_EQ(*small, want);
  // Adjacent ids fold into one range; every id of the box is covered once.
  auto box = wantedRanges(5, 5, {-10, 30, 20, 50});
  ASSERT_TRUE(box);
  uint64_t covered = 0;
  for (size_t i = 0; i < box->size(); i++) {
    covered += (*box)[i].end - (*box)[i].start;
    if (i > 0) {
      // Strictly less, not less or equal: two ranges that touch, such as {5, 6} and {6, 8}, would
      // have to be folded into one.
      EXPECT_LT((*box)[i - 1].end, (*box)[i].start);
    }
  }
  // Row numbers grow towards the south, so the southern edge gives the larger y. Here the columns
  // are 15 to 17 and the rows 10 to 13.
  auto [x0, yS] = lonLatToTile(5, -10, 30);
  auto [x1, yN] = lonLatToTile(5, 20, 50);
  // Both edges are inclusive, hence the + 1 on each side: 3 columns * 4 rows = 12 tiles. Together
  // with the strict order checked above, the sum shows that no id is counted twice.
  EXPECT_EQ(covered, uint64_t{x1 - x0 + 1} * (yS - yN + 1));

  struct Bad {
    int minZ, maxZ;
    std::vector<double> bbox;
    const char* want;
  };
  // A box across the 180th meridian (170 to -170) has west > east and is refused like a reversed
  // one. The z13 count is 8192 columns * 8166 rows = 66895872; the message names z13, the lowest
  // of the two zooms asked for.
  const Bad bad[] = {
      {0, 3, {5, 45, 4, 46}, "bbox must be [west, south, east, north]"},
      {0, 3, {4, 46, 5, 45}, "bbox must be [west, south, east, north]"},
      {0, 3, {170, 10, -170, 20}, "bbox must be [west, south, east, north]"},
      {13,
       14,
       {-180, -85, 180, 85},
       "bbox covers 66895872 tiles at z13; use a smaller bbox or lower maxzoom"},
      {0, 40, {}, "zoom 40 out of range"},
  };
  for (const auto& b : bad) {
    auto r = wantedRanges(b.minZ, b.maxZ, b.bbox);
    ASSERT_FALSE(r) << b.want;
    EXPECT_EQ(r.error().message, b.want);
    // Permanent, because asking again with the same arguments can't change the outcome.
    EXPECT_TRUE(isPermanent(r.error()));
  }
}

// Ranges are half-open, so one that merely touches the window shares no id with it, and those that
// straddle a border are clipped to it.
TEST(Overlap, Cases) {
  const std::vector<idRange> rs = {{2, 5}, {8, 9}, {12, 20}};
  EXPECT_EQ(overlap(rs, 0, 100), rs);
  EXPECT_EQ(overlap(rs, 3, 13), (std::vector<idRange>{{3, 5}, {8, 9}, {12, 13}}));
  // {2, 5} ends where the window starts and {8, 9} starts where it ends, so nothing is left.
  EXPECT_EQ(overlap(rs, 5, 8), (std::vector<idRange>{}));
  EXPECT_EQ(overlap(rs, 4, 5), (std::vector<idRange>{{4, 5}}));
  // UINT64_MAX serves as an open end; the result still stops at 20, where the last range does.
  EXPECT_EQ(overlap(rs, 19, UINT64_MAX), (std::vector<idRange>{{19, 20}}));
  EXPECT_EQ(overlap({}, 0, 10), (std::vector<idRange>{}));
}

TEST(PlanChunks, GapsAndSpan) {
  // Offsets relative to a data section at 1000.
  std::vector<blob> bs = {{0, 100, 0},
                          {100 + 65536, 10, 0},               // a gap of 64 KiB joins
                          {100 + 65536 + 10 + 65537, 10, 0},  // one byte more splits
                          {132'193, 8'000'000, 0},            // within 8 MiB of the chunk's start
                          {8'132'293, 500'000, 0}};           // near, but past 8 MiB
  // A chunk is {start, end, first blob, one past the last blob}, with start and end absolute in
  // the source. Blob 3 joins the second chunk: 8132193 - 131183 = 8001010 bytes, below 8388608.
  // Adding blob 4 would make 8632293 - 131183 = 8501110, so it starts the third although the gap
  // before it is only 100 bytes.
  auto cs = planChunks(bs, 0, 1000);
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[0], (chunk{1000, 1000 + 100 + 65536 + 10, 0, 2}));
  EXPECT_EQ(cs[1], (chunk{1000 + 131'183, 1000 + 8'132'193, 2, 4}));
  EXPECT_EQ(cs[2], (chunk{1000 + 8'132'293, 1000 + 8'632'293, 4, 5}));
  // From a later blob on, grouping starts there.
  auto tail = planChunks(bs, 3, 1000);
  ASSERT_EQ(tail.size(), 2u);
  // The blob indices still count from the start of the whole list (3 to 4, not 0 to 1), so they
  // can be used on bs directly. Blob 4 stays apart here too: both together would span 8500100
  // bytes.
  EXPECT_EQ(tail[0], (chunk{133'193, 8'133'193, 3, 4}));
}

// --- A range server ----------------------------------------------------------

// Serves files with byte ranges, logs every Range header, and misbehaves on
// request.
class RangeServer {
 public:
  // ignoreRange answers with the whole file and status 200, shortAnswer sends half of the bytes
  // its Content-Range promises, and wrongStart begins one byte late and says so in Content-Range.
  enum class Mode { normal, ignoreRange, notFound, shortAnswer, wrongStart, serverError };

  RangeServer() : server_([this](http::Request& r, http::ResponseWriter& w) { handle(r, w); }) {}

  // Writes the file and returns its URL. A second put under the same name replaces the content
  // that later requests see, while the URL stays the same.
  std::string put(const std::string& name, const std::string& data) {
    testkit::writeFile(dir_ / name, data);
    return strf("http://127.0.0.1:%d/%s", server_.port(), name.c_str());
  }
  void setMode(Mode m) { mode_ = m; }
  // Returns a copy made under the lock, since handlers append while a test reads.
  std::vector<std::string> log() {
    std::lock_guard l(mu_);
    return log_;
  }
  // Also restarts the count that holdAfter() is measured against, as handle() takes it from the
  // log's length.
  void clearLog() {
    std::lock_guard l(mu_);
    log_.clear();
  }
  // Requests after the first n ranged reads wait until release() (or the
  // client gives up).
  void holdAfter(int n) { holdAfter_ = n; }
  void release() {
    holdAfter_ = -1;
    cv_.notify_all();
  }
  int port() const { return server_.port(); }

 private:
  void handle(http::Request& r, http::ResponseWriter& w) {
    int seen;
    {
      // The inner block ends this lock before the hold below takes mu_ again; the mutex is not
      // recursive, so holding it on would deadlock. The request is logged before it can be held,
      // which lets a test see from log() that one is waiting.
      std::lock_guard l(mu_);
      log_.push_back(r.path + " " + r.header("Range"));
      seen = static_cast<int>(log_.size());
    }
    // The current request is counted in seen: after holdAfter(4), requests 1 to 4 since the last
    // clearLog() pass and the fifth waits.
    if (holdAfter_ >= 0 && seen > holdAfter_) {
      std::unique_lock l(mu_);
      cv_.wait(l, r.stop, [&] { return holdAfter_ < 0; });
      // The wait also ends through the request's stop token; then there is nobody left to answer,
      // so the handler leaves without writing.
      if (r.stop.stop_requested())
        return;
    }
    const std::string path = dir_ / r.path.substr(1);
    // The mode is read after the hold, so a held request follows the mode set just before its
    // release, not the one in force when it arrived.
    switch (mode_.load()) {
      case Mode::normal:
        break;
      case Mode::ignoreRange:
        // With the header gone, serveFile answers as it does for a plain GET.
        r.headers.remove("Range");
        break;
      case Mode::notFound:
        http::notFound(w);
        return;
      case Mode::serverError:
        http::writeText(w, 503, "busy");
        return;
      case Mode::shortAnswer:
      case Mode::wrongStart: {
        long long a = 0, b = 0;
        // Both ends of a Range header are inclusive: "bytes=0-16383" gives a = 0 and b = 16383, a
        // request for 16384 bytes.
        std::sscanf(r.header("Range").c_str(), "bytes=%lld-%lld", &a, &b);
        std::string data = testkit::readFile(path);
        const bool wrong = mode_ == Mode::wrongStart;
        long long from = wrong ? a + 1 : a;
        w.headers().set("Content-Range", strf("bytes %lld-%lld/%zu", from, b, data.size()));
        w.writeHead(206);
        // For 0-16383, shortAnswer sends 16384 / 2 = 8192 bytes from byte 0, and wrongStart sends
        // the 16383 bytes from byte 1 on.
        w.write(data.substr(from, (b - from + 1) / (wrong ? 1 : 2)));
        return;
      }
    }
    http::serveFile(w, r, path);
  }

  testkit::TempDir dir_;
  std::mutex mu_;
  // The _any variant is needed because its wait accepts a stop token.
  std::condition_variable_any cv_;
  std::vector<std::string> log_;
  std::atomic<Mode> mode_{Mode::normal};
  // Negative means that nothing is held.
  std::atomic<int> holdAfter_{-1};
  // Declared last, so it is built after and destroyed before the members that handle() uses.
  http::testing::TestServer server_;
};

// Converts a half-open range to the inclusive form of HTTP: rangeOf(0, 16384) is "bytes=0-16383".
// The range must not be empty, or the last byte would fall before the first.
std::string rangeOf(uint64_t start, uint64_t endExcluded) {
  return strf("bytes=%llu-%llu", static_cast<unsigned long long>(start),
              static_cast<unsigned long long>(endExcluded - 1));
}

// Tile ids of z0..maxZoom; every seventh tile shares one content ("ocean").
std::vector<pmTile> worldTiles(int maxZoom) {
  std::vector<pmTile> ts;
  // Ids run without holes from 0, so a tile's id is also its index in the vector; the tests look
  // up tiles[id] on that ground. worldTiles(1) yields ids 0 to 4.
  for (uint64_t id = 0; id < firstTileID(maxZoom + 1); id++) {
    // The id in the text makes every other content unique, and the length depends on the id alone.
    // Two calls therefore build the same tiles, which lets a test compare a copy with a freshly
    // built source.
    ts.push_back({id, id % 7 == 3 ? std::string("ocean")
                                  : strf("tile %llu ", static_cast<unsigned long long>(id)) +
                                        std::string(mixBits(id) % 300, 'x')});
  }
  return ts;
}

std::string worldArchive(int maxZoom, bool clustered = true) {
  pmWriteOptions o;
  o.header.tileType = kPMTileMVT;
  o.header.minLon = -180;
  o.header.minLat = -85;
  o.header.maxLon = 180;
  o.header.maxLat = 85;
  o.header.centerZoom = 0;
  o.metadata = R"({"name":"world","vector_layers":[{"id":"earth"}]})";
  o.clustered = clustered;
  return writeArchive(worldTiles(maxZoom), o).value();
}

class Extract : public ::testing::Test {
 protected:
  Result<long long> run(const std::string& url, int minZ, int maxZ, std::vector<double> bbox,
                        std::stop_token stop = {}) {
    // Retries wait 1 ms each, so the cases that use up all attempts stay fast.
    extractOptions o;
    o.backoff = [](int) { return 1ms; };
    (void)fsx::mkdirAll(kit_ / "maps");
    return extractPMTiles(
        stop, client_, url, dest(), minZ, maxZ, bbox,
        [this](long long done, long long total) {
          // Only the latest report is kept, so once run() has returned these hold the final
          // figures.
          lastDone_ = done;
          lastTotal_ = total;
        },
        o);
  }
  std::string dest() const { return kit_ / "maps/region.pmtiles"; }

  testkit::TempDir kit_;
  httpc::Client client_;
  RangeServer server_;
  std::atomic<long long> lastDone_{0}, lastTotal_{0};
};

TEST_F(Extract, WantedTilesAreCopiedIntoAValidArchive) {
  const std::string src = worldArchive(8);
  const std::string url = server_.put("world.pmtiles", src);
  const std::vector<double> box = {-10, 35, 20, 55};
  auto size = run(url, 2, 7, box);
  ASSERT_TRUE(size) << size.error().message;
  const std::string out = testkit::readFile(dest());
  EXPECT_EQ(*size, static_cast<long long>(out.size()));
  // Progress counts the whole archive, with header and directories, and not just the tile data.
  EXPECT_EQ(lastDone_.load(), *size);
  EXPECT_EQ(lastTotal_.load(), *size);
  EXPECT_FALSE(testkit::exists(dest() + ".part"));
  EXPECT_FALSE(testkit::exists(dest() + ".part.plan"));

  auto h = parsePMHeader(out).value();
  EXPECT_EQ(h.minZoom, 2);
  EXPECT_EQ(h.maxZoom, 7);
  EXPECT_EQ(h.minLon, -10);
  EXPECT_EQ(h.minLat, 35);
  EXPECT_EQ(h.maxLon, 20);
  EXPECT_EQ(h.maxLat, 55);
  // The centre is the middle of the box: (-10 + 20) / 2 = 5 and (35 + 55) / 2 = 45.
  EXPECT_EQ(h.centerLon, 5);
  EXPECT_EQ(h.centerLat, 45);
  EXPECT_EQ(h.centerZoom, 2);  // was 0, outside the new zooms
  EXPECT_TRUE(h.clustered);
  EXPECT_EQ(h.tileType, kPMTileMVT);
  EXPECT_EQ(h.internalCompression, kPMCompressionGzip);
  // The metadata is compared as stored, still compressed: it is carried over byte for byte.
  EXPECT_EQ(out.substr(h.metadataOffset, h.metadataLength),
            src.substr(parsePMHeader(src)->metadataOffset, parsePMHeader(src)->metadataLength));

  // Every tile of the box, and nothing else, reads back as in the source.
  archiveCache cache;
  auto a = openArchive(cache, dest()).value();
  auto wanted = wantedRanges(2, 7, box).value();
  const auto tiles = worldTiles(8);
  uint64_t in = 0;
  // Walks every id of the source, z0 to z8, so it also covers zooms 0, 1 and 8, which the extract
  // must lack even inside the box.
  for (uint64_t id = 0; id < firstTileID(9); id++) {
    auto t = idToZxy(id).value();
    auto got = a->tile(t.z, t.x, t.y);
    // Two layers: the Result says whether the lookup worked, the optional inside whether the tile
    // exists. A tile outside the extract is a successful lookup without a value.
    ASSERT_TRUE(got);
    // A window of one id turns overlap() into a membership test.
    if (!overlap(wanted, id, id + 1).empty()) {
      ASSERT_TRUE(got->has_value()) << id;
      EXPECT_EQ(**got, tiles[id].data) << id;
      in++;
    } else {
      EXPECT_FALSE(got->has_value()) << id;
    }
  }
  EXPECT_EQ(h.addressedTiles, in);
  // Shared contents are copied once.
  EXPECT_LT(h.tileContents, in);
  // Several directory entries may point at one content, as the "ocean" tiles do, but no content is
  // stored without an entry.
  EXPECT_LE(h.tileContents, h.tileEntries);
}

TEST_F(Extract, RequestsExactlyThePlan) {
  // A source laid out by hand: a root with one leaf pointer, the leaf with
  // four tiles of zoom 1, and data with gaps of 64 KiB (merged), 64 KiB + 1
  // (split) and a tile that would stretch a request past 8 MiB.
  std::vector<pmEntry> tiles = {{1, 0, 100, 1},
                                {2, 100 + 65536, 50, 1},
                                {3, 100 + 65536 + 50 + 65537, 70, 1},
                                {4, 100 + 65536 + 50 + 65537 + 70 + 10, 8'388'600, 1}};
  const std::string leaf = serializeDir(tiles);
  // A run length of 0 marks an entry as a pointer to a leaf directory; its offset counts from
  // leafOffset and its length is the leaf's size in bytes.
  const std::string root = serializeDir({{0, 0, static_cast<uint32_t>(leaf.size()), 0}});
  const std::string meta = gz::gzip(R"({"name":"hand"})");
  pmHeader h;
  h.tileType = kPMTilePNG;
  h.internalCompression = kPMCompressionGzip;
  h.minZoom = 0;
  h.maxZoom = 1;
  h.rootOffset = 127;
  h.rootLength = root.size();
  // The metadata sits past the first 16 KiB, which then needs its own read.
  h.metadataOffset = 20000;
  h.metadataLength = meta.size();
  h.leafOffset = h.metadataOffset + meta.size();
  h.leafLength = leaf.size();
  h.dataOffset = h.leafOffset + leaf.size();
  // The last tile is also the one furthest back, so its end is the length of the data section:
  // 131303 + 8388600 = 8519903.
  const uint64_t dataLen = tiles.back().offset + tiles.back().length;
  h.dataLength = dataLen;
  std::string file = h.bytes() + root;
  // Zeros fill the space between root and metadata. Metadata, leaf and data must then follow in
  // this order, since the header's offsets were computed for it.
  file.resize(h.metadataOffset, '\0');
  file += meta + leaf;
  // The letters repeat every 23 bytes, so a tile read from a slightly wrong offset doesn't compare
  // equal.
  for (uint64_t i = 0; i < dataLen; i++)
    file += static_cast<char>('a' + i % 23);
  const std::string url = server_.put("hand.pmtiles", file);

  // A maxzoom of -1 stands for the archive's own, here 1.
  auto size = run(url, 0, -1, {});
  ASSERT_TRUE(size) << size.error().message;
  const uint64_t D = h.dataOffset;
  // Tiles 1 and 2 share one request that includes the gap between them. The fourth tile starts
  // just 10 bytes after the third, but both would span 70 + 10 + 8388600 = 8388680 bytes, 72 more
  // than 8 MiB, so it gets its own.
  const std::vector<std::string> want = {
      "/hand.pmtiles " + rangeOf(0, 16384),
      "/hand.pmtiles " + rangeOf(h.leafOffset, h.leafOffset + leaf.size()),
      "/hand.pmtiles " + rangeOf(h.metadataOffset, h.metadataOffset + meta.size()),
      "/hand.pmtiles " + rangeOf(D, D + 100 + 65536 + 50),
      "/hand.pmtiles " + rangeOf(D + tiles[2].offset, D + tiles[2].offset + 70),
      "/hand.pmtiles " + rangeOf(D + tiles[3].offset, D + tiles[3].offset + 8'388'600),
  };
  auto got = server_.log();
  // The chunks go four at a time, in any order.
  std::sort(got.begin() + 3, got.end(), [](const std::string& a, const std::string& b) {
    return std::stoull(a.substr(a.find('=') + 1)) < std::stoull(b.substr(b.find('=') + 1));
  });
  EXPECT_EQ(got, want);
  // The copy holds the four tiles back to back.
  auto out = testkit::readFile(dest());
  auto nh = parsePMHeader(out).value();
  // The gaps were downloaded but not written: 8388820 bytes remain of the source's 8519903.
  EXPECT_EQ(nh.dataLength, 100u + 50 + 70 + 8'388'600);
  archiveCache cache;
  auto a = openArchive(cache, dest()).value();
  for (const auto& t : tiles) {
    auto zxy = idToZxy(t.tileID).value();
    EXPECT_EQ(a->tile(zxy.z, zxy.x, zxy.y).value().value(), file.substr(D + t.offset, t.length));
  }

  // A root that does not fit in the first 16 KiB is read on its own.
  server_.clearLog();
  std::remove(dest().c_str());
  pmHeader far = h;
  std::string moved = file;
  far.rootOffset = 17000;
  // Byte 17000 lies in the zero padding before the metadata at 20000, and the header is replaced
  // by one of equal length, so no other offset moves.
  moved.replace(17000, root.size(), root);
  moved.replace(0, 127, far.bytes());
  const std::string url2 = server_.put("far.pmtiles", moved);
  ASSERT_TRUE(run(url2, 0, 1, {}));
  got = server_.log();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[1], "/far.pmtiles " + rangeOf(17000, 17000 + root.size()));
}

TEST_F(Extract, ZoomsOfTheArchive) {
  // A header claiming z0-15 over a few tiles.
  pmWriteOptions o;
  o.header.tileType = kPMTilePNG;
  // The writer derives the zooms from the tiles, hence the z0 and z15 tiles; nothing lies between
  // them.
  auto a = writeArchive({{0, "z0"}, {zxyToID(15, 1, 1), "z15"}}, o).value();
  auto h = parsePMHeader(a).value();
  ASSERT_EQ(h.maxZoom, 15);
  const std::string url = server_.put("deep.pmtiles", a);
  // A maxzoom above the archive's is lowered to it and is no error.
  auto ok = run(url, 0, 20, {});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(parsePMHeader(testkit::readFile(dest()))->maxZoom, 15);
  std::remove(dest().c_str());
  auto empty = run(url, 16, -1, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "zoom range empty (archive has z0-15)");
  EXPECT_TRUE(isPermanent(empty.error()));
  // Zooms 1 to 14 lie inside the range the header claims, so this passes the zoom check and fails
  // only once the directories turn out to hold no such tile.
  auto none = run(url, 1, 14, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no tiles in that area/zoom range");
}

TEST_F(Extract, ResumesFromTheLastCompleteTile) {
  const std::string src = worldArchive(9);
  const std::string url = server_.put("world.pmtiles", src);
  const std::vector<double> box = {-60, -30, 60, 60};
  // The uninterrupted reference.
  ASSERT_TRUE(run(url, 0, 9, box));
  const std::string reference = testkit::readFile(dest());
  std::remove(dest().c_str());
  const auto fullLog = server_.log();
  ASSERT_GT(fullLog.size(), 8u);

  // Stopped after a few chunks: part and plan stay.
  server_.clearLog();
  // All but the last three requests of a full run pass. With 12 in the full log, 9 are served and
  // the tenth waits.
  server_.holdAfter(static_cast<int>(fullLog.size()) - 3);
  std::stop_source stopper;
  std::thread t([&] {
    // One entry above the limit means that a request is being held, so the copy can't finish any
    // more. The pause after it gives the chunks already served time to reach the part file.
    while (server_.log().size() < fullLog.size() - 3 + 1)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    stopper.request_stop();
  });
  auto stopped = run(url, 0, 9, box, stopper.get_token());
  t.join();
  // Lifts the hold, which would otherwise also catch the later requests of the resumed run.
  server_.release();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(isCanceled(stopped.error())) << stopped.error().message;
  const std::string part = testkit::readFile(dest() + ".part");
  ASSERT_FALSE(part.empty());
  EXPECT_EQ(testkit::readFile(dest() + ".part.plan"),
            extractPlanText(url, 0, 9, box, parsePMHeader(reference)->tileContents,
                            parsePMHeader(reference)->dataLength));
  // Blobs are written strictly in order, so whatever the part file holds is a prefix of the
  // finished archive.
  EXPECT_EQ(part, reference.substr(0, part.size()));

  // Resumed: the same file, and only the data the part file lacked.
  server_.clearLog();
  ASSERT_TRUE(run(url, 0, 9, box));
  EXPECT_EQ(testkit::readFile(dest()), reference);
  auto again = server_.log();
  const auto rh = parsePMHeader(reference).value();
  const auto sh = parsePMHeader(src).value();
  const uint64_t headLen = rh.dataOffset;
  // The part file starts with everything that precedes the tile data, so only the rest counts as
  // data. The subtraction is unsigned and relies on the part reaching at least to dataOffset.
  const uint64_t have = part.size() - headLen;
  // The first data request starts at the source bytes of the first tile
  // the part file did not hold whole.
  archiveCache cache;
  auto out = openArchive(cache, dest()).value();
  std::vector<pmEntry> all;
  for (const auto& e : out->root) {
    auto leaf =
        deserializeDir(reference.substr(rh.leafOffset + e.offset, e.length), kPMCompressionGzip);
    all.insert(all.end(), leaf->begin(), leaf->end());
  }
  if (all.empty())
    all = out->root;
  // Finds the lowest destination offset of a blob that isn't whole. With have = 250 and blobs at
  // 0-100 and 100-300, the second is cut off and copying resumes at 100, not at 250.
  uint64_t firstMissingDst = UINT64_MAX;
  for (const auto& e : all) {
    if (e.offset + e.length > have)
      firstMissingDst = std::min(firstMissingDst, e.offset);
  }
  // The source offset of that blob: the tile bytes are unique apart from
  // "ocean", so find them in the source's data section.
  std::string bytesThere;
  for (const auto& e : all) {
    if (e.offset == firstMissingDst)
      bytesThere = reference.substr(rh.dataOffset + e.offset, e.length);
  }
  const size_t srcAt = src.find(bytesThere, sh.dataOffset);
  ASSERT_NE(srcAt, std::string::npos);
  std::vector<std::string> dataReqs;
  for (const auto& l : again) {
    long long a = 0, b = 0;
    std::sscanf(l.c_str(), "/world.pmtiles bytes=%lld-%lld", &a, &b);
    // Header, directories and metadata are read again on a resume; they start before the data
    // section and are filtered out here.
    if (static_cast<uint64_t>(a) >= sh.dataOffset)
      dataReqs.push_back(l);
  }
  std::sort(dataReqs.begin(), dataReqs.end(), [](const std::string& x, const std::string& y) {
    return std::stoll(x.substr(x.find('=') + 1)) < std::stoll(y.substr(y.find('=') + 1));
  });
  ASSERT_FALSE(dataReqs.empty());
  // Equality, not just a lower bound: grouping starts at the first missing blob, so the first
  // chunk begins exactly at its source bytes.
  EXPECT_EQ(std::stoull(dataReqs.front().substr(dataReqs.front().find('=') + 1)), srcAt);
  EXPECT_LT(dataReqs.size(), fullLog.size());

  // A different box starts over.
  std::remove(dest().c_str());
  server_.clearLog();
  testkit::writeFile(dest() + ".part", part);
  // URL, zooms and box agree with the run below; only the last two figures, 1 and 2, differ from
  // the real content count and data length. That is enough for the part file to be discarded.
  testkit::writeFile(dest() + ".part.plan", extractPlanText(url, 0, 9, box, 1, 2));
  ASSERT_TRUE(run(url, 0, 9, box));
  EXPECT_EQ(testkit::readFile(dest()), reference);
  // As many requests as the uninterrupted run made, so nothing of the old part file was reused.
  EXPECT_EQ(server_.log().size(), fullLog.size());
}

TEST_F(Extract, LyingServers) {
  const std::string url = server_.put("world.pmtiles", worldArchive(4));
  struct Case {
    RangeServer::Mode mode;
    const char* want;
    size_t requests;  // how often the first range was asked
    bool permanent;
  };
  // Four requests are one attempt and three retries. The 404 is permanent and ends the run after a
  // single one, while a 503 or a malformed answer may be passing trouble.
  const Case cases[] = {
      {RangeServer::Mode::ignoreRange, "range request: 200 OK", 4, false},
      {RangeServer::Mode::notFound, "range request: 404 Not Found", 1, true},
      {RangeServer::Mode::serverError, "range request: 503 Service Unavailable", 4, false},
      {RangeServer::Mode::shortAnswer, "short range read 8192 of 16384", 4, false},
      {RangeServer::Mode::wrongStart, "range request: answer starts at byte 1, not 0", 4, false},
  };
  for (const auto& c : cases) {
    server_.clearLog();
    server_.setMode(c.mode);
    auto r = run(url, 0, 4, {});
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_EQ(isPermanent(r.error()), c.permanent) << c.want;
    EXPECT_EQ(server_.log().size(), c.requests) << c.want;
  }
  server_.setMode(RangeServer::Mode::normal);
  // A short read at the file's end is what the server says is there.
  const std::string small = worldArchive(1);
  // Makes sure that the first read, which asks for 16384 bytes, reaches past the end of the file.
  ASSERT_LT(small.size(), 16384u);
  ASSERT_TRUE(run(server_.put("small.pmtiles", small), 0, 1, {}));
}

TEST_F(Extract, LyingArchives) {
  const std::string good = worldArchive(3);
  pmHeader h = parsePMHeader(good).value();
  // Swaps only the 127 header bytes, so the rest of the file stays a valid archive and the changed
  // field alone causes the error.
  auto withHeader = [&](pmHeader x) { return x.bytes() + good.substr(127); };
  pmHeader dataPast = h;
  // 1 TiB, far beyond the file, so the range can't be satisfied and the server answers 416.
  dataPast.dataOffset = 1ull << 40;
  pmHeader rootPast = h;
  rootPast.rootOffset = 1ull << 40;
  pmHeader brotli = h;
  brotli.internalCompression = kPMCompressionBrotli;

  // A root whose only leaf points at itself.
  const std::string self = encodeDir({{0, 0, 5, 0}});
  pmHeader cyc;
  cyc.internalCompression = kPMCompressionNone;
  cyc.maxZoom = 3;
  cyc.rootOffset = 127;
  cyc.rootLength = self.size();
  cyc.leafOffset = 127 + self.size();
  cyc.leafLength = self.size();
  cyc.dataOffset = cyc.leafOffset + self.size();
  // The same bytes serve as root and as leaf: the root leads to the leaf at offset 0, and that
  // leaf leads to offset 0 again. A reader that didn't remember visited leaves would never finish.
  const std::string cycle = cyc.bytes() + self + self;

  struct Case {
    const char* name;
    std::string file;
    const char* want;
    bool permanent;
  };
  const Case cases[] = {
      {"not an archive", std::string(20000, 'x'), "not a PMTiles archive", true},
      {"data past the end", withHeader(dataPast),
       "range request: 416 Requested Range Not Satisfiable", true},
      {"root past the end", withHeader(rootPast),
       "range request: 416 Requested Range Not Satisfiable", true},
      {"brotli directories", withHeader(brotli),
       "root directory: directory compression 3 not supported", true},
      {"leaf cycle", cycle, "leaf directory at offset 0 is reached twice", true},
  };
  for (const auto& c : cases) {
    const std::string url = server_.put("bad.pmtiles", c.file);
    auto r = run(url, 0, -1, {});
    ASSERT_FALSE(r) << c.name;
    if (c.want) {
      EXPECT_EQ(r.error().message, c.want) << c.name;
    }
    EXPECT_EQ(isPermanent(r.error()), c.permanent) << c.name << ": " << r.error().message;
    // A refused archive must not leave a file under the final name, where it would pass for a
    // finished extract.
    EXPECT_FALSE(testkit::exists(dest())) << c.name;
  }
}

TEST_F(Extract, FailedChunkKeepsThePartFile) {
  const std::string url = server_.put("world.pmtiles", worldArchive(8));
  // Header, root, leaves and metadata are served; then the data vanishes.
  ASSERT_TRUE(run(url, 0, 8, {}));
  const auto fullLog = server_.log();
  std::remove(dest().c_str());
  server_.clearLog();
  // The first two chunks come through, then every request fails.
  size_t firstData = 0;
  // Building the archive again yields the same bytes, so this is the offset in the file being
  // served.
  const uint64_t dataOffset = parsePMHeader(worldArchive(8))->dataOffset;
  for (size_t i = 0; i < fullLog.size(); i++) {
    long long a = 0;
    std::sscanf(fullLog[i].c_str(), "/world.pmtiles bytes=%lld", &a);
    // The first request that starts in the data section; its index equals the number of requests
    // made before any tile data.
    if (static_cast<uint64_t>(a) >= dataOffset) {
      firstData = i;
      break;
    }
  }
  // Index 0 is the header read, so 0 can only mean that no data request was found.
  ASSERT_GT(firstData, 0u);
  // Lets the firstData requests before the data and one data request through. With firstData = 3,
  // four pass and the fifth waits.
  server_.holdAfter(static_cast<int>(firstData) + 1);
  std::thread flip([&] {
    // firstData + 2 entries mean that a second data request has arrived. The mode is changed
    // before the release, so that the held requests wake up to a 404, which is permanent and isn't
    // retried.
    while (server_.log().size() < firstData + 2)
      std::this_thread::sleep_for(1ms);
    server_.setMode(RangeServer::Mode::notFound);
    server_.release();
  });
  auto r = run(url, 0, 8, {});
  // Joined before the mode is reset, so the thread can't switch it back to notFound afterwards.
  flip.join();
  server_.setMode(RangeServer::Mode::normal);
  ASSERT_FALSE(r);
  // Part and plan stay for a later run to resume from, and the final name stays unused.
  EXPECT_TRUE(testkit::exists(dest() + ".part"));
  EXPECT_TRUE(testkit::exists(dest() + ".part.plan"));
  EXPECT_FALSE(testkit::exists(dest()));
}

// --- Extract items in the fetcher -----------------------------------------------

class ExtractItems : public ::testing::Test {
 protected:
  ExtractItems() : fetcher_(kit_.path(), std::make_shared<httpc::Client>(), std::nullopt) {
    extractOptions o;
    o.backoff = [](int) { return 1ms; };
    // The newest build stands in the middle of the list, so picking the first or the last entry
    // would fail the tests.
    o.buildsURL =
        server_.put("builds.json", R"([{"key":"20240101.pmtiles"},{"key":"20240315.pmtiles"},)"
                                   R"({"key":"20231231.pmtiles"}])");
    installExtract(fetcher_, o);
  }
  // Takes the inside of a JSON array, one or more item objects separated by commas, and runs the
  // manifest built around it.
  Status runItems(const std::string& items) {
    auto m = parseManifest(R"({"kit_version":1,"name":"t","items":[)" + items + "]}");
    EXPECT_TRUE(m) << (m ? "" : m.error().message);
    return fetcher_.Run({}, *m);
  }
  testkit::TempDir kit_;
  RangeServer server_;
  Fetcher fetcher_;
};

TEST_F(ExtractItems, PresentMissingAndFallbacks) {
  const std::string good = server_.put("20240315.pmtiles", worldArchive(3));
  // Keeps the trailing slash, so a file name can be appended directly.
  const std::string base = good.substr(0, good.rfind('/') + 1);
  testkit::writeFile(kit_ / "maps/have.pmtiles", "already here");
  auto st = runItems(strf(
      R"({"id":"have","kind":"extract","url":"%s","dest":"maps/have.pmtiles"},
         {"id":"none","kind":"extract","dest":"maps/none.pmtiles"},
         {"id":"three","kind":"extract","url":"%smissing.pmtiles","dest":"maps/three.pmtiles",
          "source":["http://127.0.0.1:1/refused.pmtiles"],"fallback_urls":["%s{latest}.pmtiles"],
          "bbox":[-10,35,20,55],"maxzoom":2},
         {"id":"unsafe","kind":"extract","url":"%s","dest":"../outside.pmtiles"})",
      good.c_str(), base.c_str(), base.c_str(), good.c_str()));
  ASSERT_FALSE(st);
  auto s = fetcher_.snapshot();
  ASSERT_EQ(s.items.size(), 4u);
  EXPECT_EQ(s.items[0].status, "present");
  // The length of "already here": for a present item both figures come from the file on disk.
  EXPECT_EQ(s.items[0].bytes, 12);
  EXPECT_EQ(s.items[0].total, 12);
  EXPECT_EQ(s.items[1].status, "error");
  EXPECT_EQ(s.items[1].error, "extract item has no source");
  // The item with the unsafe path fails too, but the run's error is the one of the earlier item.
  EXPECT_EQ(st.error().message, "none: extract item has no source");
  EXPECT_EQ(s.items[2].status, "done") << s.items[2].error;
  // The item's url counts as source 0. That one is missing, source 1 refuses the connection, and
  // source 2, from fallback_urls, delivers.
  EXPECT_EQ(s.items[2].note, "fallback source 2");
  EXPECT_EQ(s.items[2].url, good);  // "{latest}" became the newest build
  const long long size =
      static_cast<long long>(testkit::readFile(kit_ / "maps/three.pmtiles").size());
  EXPECT_EQ(s.items[2].bytes, size);
  EXPECT_EQ(s.items[2].total, size);
  // The source goes to z3; the item's maxzoom limits the copy to 2.
  EXPECT_EQ(parsePMHeader(testkit::readFile(kit_ / "maps/three.pmtiles"))->maxZoom, 2);
  EXPECT_EQ(s.items[3].status, "error");
  EXPECT_EQ(s.items[3].error, "unsafe path \"../outside.pmtiles\"");
  // The item's url leads to a valid archive, yet an existing destination is left as it was.
  EXPECT_EQ(testkit::readFile(kit_ / "maps/have.pmtiles"), "already here");
}

TEST_F(ExtractItems, EverySourceFailing) {
  // Cuts the one-letter name off the URL, which leaves the server's address with its trailing
  // slash.
  const std::string base = server_.put("x", "").substr(0, server_.put("x", "").size() - 1);
  auto st = runItems(strf(
      R"({"id":"gone","kind":"extract","url":"%sa.pmtiles","dest":"maps/gone.pmtiles",
          "source":["%s{latest}-b.pmtiles"]})",
      base.c_str(), base.c_str()));
  ASSERT_FALSE(st);
  // When all sources fail, the message lists each with its own error, in the order tried. The key
  // 20240315.pmtiles loses its suffix before it replaces {latest}, hence 20240315-b.
  EXPECT_EQ(st.error().message,
            strf("gone: %sa.pmtiles: range request: 404 Not Found; %s20240315-b.pmtiles: range "
                 "request: 404 Not Found",
                 base.c_str(), base.c_str()));
}

TEST_F(ExtractItems, BuildListFaults) {
  struct Case {
    std::string body;
    const char* want;
  };
  // A null want leaves the parser's own wording open; only the common prefix is checked then.
  const Case cases[] = {
      {"[]", "cannot list Protomaps builds: the list is empty"},
      {"not json", nullptr},
      {R"([{"key":5}])", nullptr},
      {R"({"key":"x"})", nullptr},
  };
  for (const auto& c : cases) {
    const std::string list = server_.put("list.json", c.body);
    auto r = resolveLatestBuild({}, fetcher_.client(), "http://h/{latest}.pmtiles", list);
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().message.starts_with("cannot list Protomaps builds: "))
        << r.error().message;
    if (c.want) {
      EXPECT_EQ(r.error().message, c.want);
    }
  }
  const std::string list = server_.put("ok.json", R"([{"key":"b"},{"key":"a.pmtiles"}])");
  // The greatest key wins, not the last one, and every {latest} is replaced. The pattern isn't
  // even a URL, as only the list is fetched.
  EXPECT_EQ(resolveLatestBuild({}, fetcher_.client(), "x/{latest}/{latest}", list).value(),
            "x/b/b");
}

}  // namespace
}  // namespace stash
