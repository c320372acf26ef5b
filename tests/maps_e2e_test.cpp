// Region extract end to end: `stashd fetch` of an extract item from a
// planet-like archive (87,381 tiles, leaf directories) served with ranges by
// Debian's nginx on loopback, killed half-way with SIGKILL and run again: the
// result is the archive an uninterrupted run writes, and the second run asks
// only for what the part file still lacks.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "core/base/process.h"
#include "core/base/strf.h"
#include "core/testkit/testkit.h"
#include "maps/pmtiles.h"
#include "maps/tiles.h"
#include "tests/nginx_fixture.h"

namespace stash {
namespace {

using namespace std::chrono_literals;
using testkit::Nginx;
using testkit::TempDir;
using testkit::waitFor;

std::string extractKit(const std::string& url) {
  return strf(R"({"kit_version": 1, "name": "maps e2e", "items": [
    {"id": "alps", "kind": "extract", "title": "Alps and around", "url": "%s",
     "dest": "maps/region.pmtiles", "bbox": [-60, -40, 90, 70], "maxzoom": 8, "size_mb": 5}]})",
              url.c_str());
}

struct request {
  std::string uri;
  uint64_t start = 0, end = 0;  // inclusive, from "bytes=a-b"
  int status = 0;
};

// The lines of nginx's ranges log from line `from` on.
std::vector<request> requests(const std::string& log, size_t from = 0) {
  std::vector<request> out;
  std::istringstream in(log);
  std::string line;
  for (size_t n = 0; std::getline(in, line); n++) {
    if (n < from)
      continue;
    request r;
    char uri[512] = {0};
    unsigned long long a = 0, b = 0;
    int st = 0;
    if (std::sscanf(line.c_str(), "%511s bytes=%llu-%llu %d", uri, &a, &b, &st) == 4)
      out.push_back({uri, a, b, st});
  }
  return out;
}

size_t lineCount(const std::string& s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

// The directory entry of a tile id in a local archive (root, then leaves).
pmEntry entryOf(const std::string& file, uint64_t id) {
  auto h = parsePMHeader(file).value();
  auto dir = deserializeDir(file.substr(h.rootOffset, h.rootLength), h.internalCompression).value();
  for (int depth = 0; depth < 4; depth++) {
    const pmEntry* e = findEntry(dir, id);
    if (!e)
      return {};
    if (e->runLength > 0)
      return *e;
    dir = deserializeDir(file.substr(h.leafOffset + e->offset, e->length), h.internalCompression)
              .value();
  }
  return {};
}

// Every tile entry of an archive written by the daemon (two levels at most).
std::vector<pmEntry> allEntries(const std::string& file) {
  auto h = parsePMHeader(file).value();
  auto root = deserializeDir(file.substr(h.rootOffset, h.rootLength), kPMCompressionGzip).value();
  std::vector<pmEntry> out;
  for (const auto& e : root) {
    if (e.runLength > 0) {
      out.push_back(e);
      continue;
    }
    auto leaf = deserializeDir(file.substr(h.leafOffset + e.offset, e.length), kPMCompressionGzip);
    out.insert(out.end(), leaf->begin(), leaf->end());
  }
  return out;
}

TEST(MapsE2E, ExtractKilledHalfWayThenResumed) {
  Nginx nginx("    location /slowly/ { limit_rate 512k; }");
  ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
  TempDir work;
  auto made =
      testkit::run({testkit::buildDir() + "/pmtiles-fixture", "--out", work / "planet.pmtiles"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string planet = testkit::readFile(work / "planet.pmtiles");
  const pmHeader src = parsePMHeader(planet).value();
  ASSERT_GT(src.leafLength, 0u);
  const std::string fast = nginx.put("/planet.pmtiles", planet);
  const std::string slow = nginx.put("/slowly/planet.pmtiles", planet);

  // The reference: an uninterrupted extract.
  TempDir ref;
  testkit::writeFile(ref / "kit.json", extractKit(fast));
  auto r0 = testkit::run({testkit::stashdBinary(), "fetch", "--root", ref.path()}, {}, {}, 120s);
  ASSERT_EQ(r0.status, 0) << r0.err;
  const std::string reference = testkit::readFile(ref / "maps/region.pmtiles");
  const pmHeader out = parsePMHeader(reference).value();
  ASSERT_GT(out.leafLength, 0u) << "the extract itself needs leaves";
  const auto refRequests = requests(nginx.rangesLog());
  std::set<std::string> refDirs;  // header, leaves and metadata
  uint64_t refData = 0;
  for (const auto& q : refRequests) {
    if (q.start >= src.dataOffset)
      refData += q.end - q.start + 1;
    else
      refDirs.insert(strf("%llu-%llu", (unsigned long long)q.start, (unsigned long long)q.end));
  }

  // Killed outright half-way through the tile data.
  TempDir kit;
  testkit::writeFile(kit / "kit.json", extractKit(slow));
  const std::string part = kit / "maps/region.pmtiles.part";
  const long long half = static_cast<long long>(out.dataOffset + out.dataLength / 2);
  {
    proc::SpawnOptions o;
    o.argv = {testkit::stashdBinary(), "fetch", "--root", kit.path()};
    o.stdoutPath = o.stderrPath = work / "first.log";
    auto pid = proc::spawn(o);
    ASSERT_TRUE(pid);
    bool reached = waitFor([&] { return testkit::fileSize(part) >= half; }, 60s);
    ::kill(*pid, SIGKILL);
    proc::wait(*pid);
    ASSERT_TRUE(reached) << testkit::readFile(work / "first.log");
  }
  const long long partSize = testkit::fileSize(part);
  ASSERT_LT(partSize, static_cast<long long>(reference.size()));
  EXPECT_TRUE(testkit::exists(part + ".plan"));
  EXPECT_FALSE(testkit::exists(kit / "maps/region.pmtiles"));
  EXPECT_EQ(testkit::unparsableJSON(kit.path()), std::vector<std::string>{});
  EXPECT_EQ(testkit::readFile(part), reference.substr(0, static_cast<size_t>(partSize)));

  // Run again: the same archive as without the interruption.
  const size_t mark = lineCount(nginx.rangesLog());
  auto r1 = testkit::run({testkit::stashdBinary(), "fetch", "--root", kit.path()}, {}, {}, 120s);
  ASSERT_EQ(r1.status, 0) << r1.err;
  EXPECT_NE(r1.err.find("alps                         done"), std::string::npos) << r1.err;
  EXPECT_TRUE(testkit::readFile(kit / "maps/region.pmtiles") == reference);
  EXPECT_FALSE(testkit::exists(part));
  EXPECT_FALSE(testkit::exists(part + ".plan"));

  // Its requests: the plan's header, leaves and metadata once each, then tile
  // data only from the first tile the part file did not hold whole.
  const uint64_t have = static_cast<uint64_t>(partSize) - out.dataOffset;
  uint64_t firstMissing = UINT64_MAX, missingID = 0;
  for (const auto& e : allEntries(reference)) {
    if (e.offset + e.length > have && e.offset < firstMissing) {
      firstMissing = e.offset;
      missingID = e.tileID;
    }
  }
  ASSERT_NE(firstMissing, UINT64_MAX);
  const uint64_t resumeAt = src.dataOffset + entryOf(planet, missingID).offset;
  auto again = requests(nginx.rangesLog(), mark);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.front().start, 0u);
  EXPECT_EQ(again.front().end, 16383u);
  std::set<std::string> dirs;
  std::vector<request> data;
  for (const auto& q : again) {
    EXPECT_EQ(q.uri, "/slowly/planet.pmtiles");
    EXPECT_EQ(q.status, 206);
    if (q.start >= src.dataOffset)
      data.push_back(q);
    else
      EXPECT_TRUE(
          dirs.insert(strf("%llu-%llu", (unsigned long long)q.start, (unsigned long long)q.end))
              .second)
          << "asked twice: " << q.start;
  }
  EXPECT_EQ(dirs, refDirs);
  std::sort(data.begin(), data.end(),
            [](const request& a, const request& b) { return a.start < b.start; });
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.front().start, resumeAt);
  uint64_t refFirst = UINT64_MAX;
  for (const auto& q : refRequests)
    if (q.start >= src.dataOffset)
      refFirst = std::min(refFirst, q.start);
  EXPECT_GT(resumeAt, refFirst + out.dataLength / 3) << "resumed near where it stopped";
  uint64_t bytes = 0;
  for (size_t i = 0; i < data.size(); i++) {
    bytes += data[i].end - data[i].start + 1;
    if (i > 0) {
      EXPECT_GT(data[i].start, data[i - 1].end) << "overlapping requests";
    }
  }
  EXPECT_LT(bytes, refData);
  EXPECT_EQ(
      data.back().end, refRequests.empty() ? 0 : [&] {
        uint64_t m = 0;
        for (const auto& q : refRequests)
          m = std::max(m, q.end);
        return m;
      }());

  // Once there, the item is present and nothing more is asked.
  const size_t before = lineCount(nginx.rangesLog());
  auto r2 = testkit::run({testkit::stashdBinary(), "fetch", "--root", kit.path()});
  EXPECT_EQ(r2.status, 0) << r2.err;
  EXPECT_NE(r2.err.find("alps                         present"), std::string::npos) << r2.err;
  EXPECT_EQ(lineCount(nginx.rangesLog()), before);
}

}  // namespace
}  // namespace stash
