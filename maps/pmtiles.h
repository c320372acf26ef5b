#pragma once
// The PMTiles version 3 archive codec: the 127-byte header, tile ids on the
// Hilbert curve, directories and their split into a root and leaves.
//
// An archive is laid out as: header, root directory, metadata, leaf
// directories, tile data. All integers are little-endian.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace stash {

inline constexpr size_t kPMHeaderSize = 127;
// Header and root fit in the first 16 KiB, which a remote reader gets with
// one request.
inline constexpr size_t kPMFirstRead = 16384;
inline constexpr size_t kPMRootBudget = kPMFirstRead - kPMHeaderSize;  // 16,257
// Tile zooms a tile id can address.
inline constexpr int kPMMaxZoom = 31;
// Directory entry counts above this are refused before anything is read.
inline constexpr uint64_t kPMMaxDirEntries = 50'000'000;
// Decompressed directories are refused past this size (about 8 million
// entries at the smallest encoding), so a hostile archive cannot exhaust
// memory.
inline constexpr size_t kPMMaxDirBytes = 32 << 20;

// Compression codes (InternalCompression and TileCompression).
inline constexpr uint8_t kPMCompressionUnknown = 0, kPMCompressionNone = 1, kPMCompressionGzip = 2,
                         kPMCompressionBrotli = 3, kPMCompressionZstd = 4;
// Tile type codes.
inline constexpr uint8_t kPMTileUnknown = 0, kPMTileMVT = 1, kPMTilePNG = 2, kPMTileJPEG = 3,
                         kPMTileWebP = 4, kPMTileAVIF = 5;

// The header. Offsets, lengths and counts in bytes and tiles; coordinates in
// degrees (stored as degrees × 10,000,000 in signed 32 bits).
//
//   0  7 magic "PMTiles"       72 8 AddressedTiles    100 1 MinZoom
//   7  1 version 3             80 8 TileEntries       101 1 MaxZoom
//   8  8 RootOffset            88 8 TileContents      102 4 MinLon
//  16  8 RootLength            96 1 Clustered         106 4 MinLat
//  24  8 MetadataOffset        97 1 InternalCompr.    110 4 MaxLon
//  32  8 MetadataLength        98 1 TileCompression   114 4 MaxLat
//  40  8 LeafOffset            99 1 TileType          118 1 CenterZoom
//  48  8 LeafLength                                   119 4 CenterLon
//  56  8 DataOffset                                   123 4 CenterLat
//  64  8 DataLength
struct pmHeader {
  uint64_t rootOffset = 0, rootLength = 0;
  uint64_t metadataOffset = 0, metadataLength = 0;
  uint64_t leafOffset = 0, leafLength = 0;
  uint64_t dataOffset = 0, dataLength = 0;
  uint64_t addressedTiles = 0, tileEntries = 0, tileContents = 0;
  bool clustered = false;
  uint8_t internalCompression = 0, tileCompression = 0, tileType = 0;
  uint8_t minZoom = 0, maxZoom = 0;
  double minLon = 0, minLat = 0, maxLon = 0, maxLat = 0;
  uint8_t centerZoom = 0;
  double centerLon = 0, centerLat = 0;

  // The 127 header bytes; coordinates rounded to the nearest 1e-7 degree,
  // halves away from zero.
  std::string bytes() const;
};

// Errors: "not a PMTiles archive" (short or wrong magic), "PMTiles version %d
// not supported".
Result<pmHeader> parsePMHeader(std::string_view data);

// One directory entry. runLength >= 1: tiles tileID .. tileID+runLength-1
// share the bytes at offset (from the data section). runLength 0: a leaf
// directory at offset (from the leaf section) covering the ids up to the
// next entry's tileID.
struct pmEntry {
  uint64_t tileID = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t runLength = 0;
  bool operator==(const pmEntry&) const = default;
};

// The first tile id of zoom z: (4^z - 1) / 3 (4^z as 0 for z >= 32).
uint64_t firstTileID(int z);
// The id of a tile: the ids of lower zooms, then the tile's place on the
// Hilbert curve over the 2^z × 2^z grid.
uint64_t zxyToID(uint8_t z, uint32_t x, uint32_t y);

struct tileZXY {
  uint8_t z = 0;
  uint32_t x = 0, y = 0;
  bool operator==(const tileZXY&) const = default;
};
// The inverse of zxyToID for zooms 0..31; fails beyond them.
Result<tileZXY> idToZxy(uint64_t id);

// Decodes a directory stored with the given compression (gzip, none or not
// specified). Errors: the gzip reader's, "directory compression %d not
// supported", "directory too large" (more than 50,000,000 entries, or more
// than kPMMaxDirBytes once decompressed), "directory: <varint error>" when
// the bytes run out or a number passes 64 bits, "directory: length ... out
// of range" for a run length or length that does not fit 32 bits.
Result<std::vector<pmEntry>> deserializeDir(std::string_view data, uint8_t compression);

// The directory encoding before compression: the count, then the columns of
// tile-id deltas, run lengths, lengths, and offsets + 1 (0 for an offset
// that follows on from the previous entry), all as LEB128 varints.
std::string encodeDir(const std::vector<pmEntry>& entries);
// encodeDir compressed with gzip at level 9.
std::string serializeDir(const std::vector<pmEntry>& entries);

// A root directory of at most kPMRootBudget bytes and, when the entries do
// not fit in one, the leaf section it points into (leaves of 4096 entries,
// doubled until the root fits; never more than two levels).
struct pmDirs {
  std::string root;
  std::string leaves;
};
pmDirs buildDirs(const std::vector<pmEntry>& entries);

// Names of the codes as the map list shows them: "mvt", "png", ...; "" for
// others.
std::string_view tileTypeName(uint8_t tileType);

}  // namespace stash
