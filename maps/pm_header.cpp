// The 127-byte PMTiles header.

#include <cmath>
#include <cstring>
#include <limits>

#include "core/base/strf.h"
#include "maps/byte_cursor.h"
#include "maps/pmtiles.h"

namespace stash {

namespace {

// Seven bytes without a terminator, which places the version at index 7.
constexpr std::string_view kMagic = "PMTiles";
// Written by bytes() and the one version parsePMHeader accepts.
constexpr uint8_t kVersion = 3;
// Seven decimal places: 180 degrees becomes 1,800,000,000, which still fits a signed 32-bit
// integer.
constexpr double kCoordScale = 10'000'000.0;

// Degrees × 10^7 to the nearest integer, halves away from zero, held within
// the signed 32-bit range.
int32_t toE7(double degrees) {
  double v = degrees * kCoordScale;
  // Only NaN differs from itself. It is caught here because it would pass both range tests below
  // and has no integer value.
  if (!(v == v))
    return 0;
  constexpr double lo = std::numeric_limits<int32_t>::min();
  constexpr double hi = std::numeric_limits<int32_t>::max();
  // The limits are tested before rounding, so that the cast below gets a value that fits: 300
  // degrees would be 3,000,000,000 and is held at 2,147,483,647.
  if (v <= lo)
    return std::numeric_limits<int32_t>::min();
  if (v >= hi)
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::lround(v));
}

// The stored four bytes arrive unsigned; the casts bring back the sign. For -10.5 degrees,
// 4,189,967,296 turns into -105,000,000 and then into -10.5.
double fromE7(uint64_t raw) {
  return static_cast<int32_t>(static_cast<uint32_t>(raw)) / kCoordScale;
}

}  // namespace

// Checks length, magic and version, then picks each field from its fixed position. Offsets,
// lengths, zooms and types are returned as stored, so a caller has to bound them before use.
Result<pmHeader> parsePMHeader(std::string_view data) {
  // The length test also covers the reads below, the last of which takes bytes 123 to 126.
  if (data.size() < kPMHeaderSize || data.substr(0, kMagic.size()) != kMagic)
    return fail(ErrorKind::badInput, "not a PMTiles archive");
  auto version = static_cast<uint8_t>(data[7]);
  if (version != kVersion)
    return fail(ErrorKind::badInput, strf("PMTiles version %d not supported", version));
  byteReader r(data);
  pmHeader h;
  h.rootOffset = r.le(8, 8);
  h.rootLength = r.le(16, 8);
  h.metadataOffset = r.le(24, 8);
  h.metadataLength = r.le(32, 8);
  h.leafOffset = r.le(40, 8);
  h.leafLength = r.le(48, 8);
  h.dataOffset = r.le(56, 8);
  h.dataLength = r.le(64, 8);
  h.addressedTiles = r.le(72, 8);
  h.tileEntries = r.le(80, 8);
  h.tileContents = r.le(88, 8);
  // Any byte other than 1 reads as not clustered.
  h.clustered = r.le(96, 1) == 1;
  h.internalCompression = static_cast<uint8_t>(r.le(97, 1));
  h.tileCompression = static_cast<uint8_t>(r.le(98, 1));
  h.tileType = static_cast<uint8_t>(r.le(99, 1));
  h.minZoom = static_cast<uint8_t>(r.le(100, 1));
  h.maxZoom = static_cast<uint8_t>(r.le(101, 1));
  h.minLon = fromE7(r.le(102, 4));
  h.minLat = fromE7(r.le(106, 4));
  h.maxLon = fromE7(r.le(110, 4));
  h.maxLat = fromE7(r.le(114, 4));
  h.centerZoom = static_cast<uint8_t>(r.le(118, 1));
  h.centerLon = fromE7(r.le(119, 4));
  h.centerLat = fromE7(r.le(123, 4));
  return h;
}

// Writes the layout parsePMHeader reads. Positions and widths must be changed in both together, or
// archives stop reading back correctly.
std::string pmHeader::bytes() const {
  std::string b(kPMHeaderSize, '\0');
  std::memcpy(b.data(), kMagic.data(), kMagic.size());
  b[7] = static_cast<char>(kVersion);
  auto put = [&b](size_t at, uint64_t v, int width) { byteWriter::putLE(b, at, v, width); };
  put(8, rootOffset, 8);
  put(16, rootLength, 8);
  put(24, metadataOffset, 8);
  put(32, metadataLength, 8);
  put(40, leafOffset, 8);
  put(48, leafLength, 8);
  put(56, dataOffset, 8);
  put(64, dataLength, 8);
  put(72, addressedTiles, 8);
  put(80, tileEntries, 8);
  put(88, tileContents, 8);
  put(96, clustered ? 1 : 0, 1);
  put(97, internalCompression, 1);
  put(98, tileCompression, 1);
  put(99, tileType, 1);
  put(100, minZoom, 1);
  put(101, maxZoom, 1);
  // The cast to 32 bits comes before the widening to 64, so a negative coordinate keeps its
  // four-byte pattern without sign extension.
  auto coord = [&put](size_t at, double deg) { put(at, static_cast<uint32_t>(toE7(deg)), 4); };
  coord(102, minLon);
  coord(106, minLat);
  coord(110, maxLon);
  coord(114, maxLat);
  put(118, centerZoom, 1);
  coord(119, centerLon);
  coord(123, centerLat);
  return b;
}

// The names go into the map list and are compared there, "mvt" above all. An unknown type gives
// empty text, which the list's JSON omits.
std::string_view tileTypeName(uint8_t tileType) {
  switch (tileType) {
    case kPMTileMVT:
      return "mvt";
    case kPMTilePNG:
      return "png";
    case kPMTileJPEG:
      return "jpeg";
    case kPMTileWebP:
      return "webp";
    case kPMTileAVIF:
      return "avif";
    default:
      return "";
  }
}

}  // namespace stash
