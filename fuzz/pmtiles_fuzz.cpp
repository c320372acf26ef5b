// Fuzz target: a local PMTiles archive as the tile server and the map list
// read it (header, root and leaf directories, metadata), and the codec's
// round trips on whatever decodes.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "core/base/json.h"
#include "fuzz/fuzz_util.h"
#include "maps/map_list.h"
#include "maps/pmtiles.h"
#include "maps/tiles.h"

using stash::fuzz::check;

namespace {

void roundTrips(std::string_view in) {
  auto h = stash::parsePMHeader(in);
  if (h) {
    // After one trip the bytes are canonical (coordinates rounded once).
    std::string once = h->bytes();
    auto again = stash::parsePMHeader(once);
    check(again.has_value() && again->bytes() == once);
  }
  auto dir =
      stash::deserializeDir(in.size() > 127 ? in.substr(127) : in, stash::kPMCompressionNone);
  if (!dir)
    return;
  for (const auto& e : *dir) {
    // An offset of 2^64 - 1 has no encoding of its own.
    if (e.offset == UINT64_MAX)
      return;
    if (auto t = stash::idToZxy(e.tileID))
      check(stash::zxyToID(t->z, t->x, t->y) == e.tileID);
  }
  auto back = stash::deserializeDir(stash::encodeDir(*dir), stash::kPMCompressionNone);
  check(back.has_value() && *back == *dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = stash::fuzz::text(data, size);
  roundTrips(in);

  const std::string path = stash::fuzz::scratchDir() + "/fuzz.pmtiles";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(in.data(), in.size());
  (void)stash::pmtilesInfo(path);
  stash::archiveCache cache;
  auto a = stash::openArchive(cache, path);
  if (!a)
    return 0;
  // The tiles of the first zooms, and those the root directory names.
  for (uint8_t z = 0; z <= 3; z++)
    for (uint32_t x = 0; x < (1u << z); x += 1 + z)
      (void)(*a)->tile(z, x, (1u << z) - 1 - x);
  std::vector<stash::pmEntry> root = (*a)->root;
  for (size_t i = 0; i < root.size() && i < 64; i++)
    if (auto t = stash::idToZxy(root[i].tileID))
      (void)(*a)->tile(t->z, t->x, t->y);
  return 0;
}
