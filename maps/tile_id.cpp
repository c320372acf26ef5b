// Tile ids: every tile of the lower zooms first, then the tile's position on
// the Hilbert curve of its zoom.

#include <utility>

#include "maps/pmtiles.h"

namespace stash {

uint64_t firstTileID(int z) {
  uint64_t pow4 = z >= 32 ? 0 : uint64_t{1} << (2 * z);
  return (pow4 - 1) / 3;
}

uint64_t zxyToID(uint8_t z, uint32_t x, uint32_t y) {
  uint64_t id = firstTileID(z);
  for (int bit = z - 1; bit >= 0; bit--) {
    // Above bit 31 the coordinates have no set bits: only the swap applies.
    if (bit >= 32) {
      std::swap(x, y);
      continue;
    }
    const uint32_t s = uint32_t{1} << bit;
    const uint64_t rx = (x & s) ? 1 : 0;
    const uint64_t ry = (y & s) ? 1 : 0;
    id += uint64_t{s} * s * ((3 * rx) ^ ry);
    if (ry == 0) {
      if (rx == 1) {
        x = s - 1 - x;
        y = s - 1 - y;
      }
      std::swap(x, y);
    }
  }
  return id;
}

Result<tileZXY> idToZxy(uint64_t id) {
  int z = 0;
  while (z < kPMMaxZoom && firstTileID(z + 1) <= id)
    z++;
  if (z == kPMMaxZoom && id >= firstTileID(32))
    return fail(ErrorKind::badInput, "tile id out of range");
  uint64_t t = id - firstTileID(z);
  const uint64_t n = uint64_t{1} << z;
  uint64_t x = 0, y = 0;
  for (uint64_t s = 1; s < n; s *= 2) {
    const uint64_t rx = 1 & (t / 2);
    const uint64_t ry = 1 & (t ^ rx);
    if (ry == 0) {
      if (rx == 1) {
        x = s - 1 - x;
        y = s - 1 - y;
      }
      std::swap(x, y);
    }
    x += s * rx;
    y += s * ry;
    t /= 4;
  }
  return tileZXY{static_cast<uint8_t>(z), static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
}

}  // namespace stash
