#pragma once
// Writes whole PMTiles archives from a set of tiles: the packer of the demo
// maps and the tests' fixtures use it.

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "maps/pmtiles.h"

namespace stash {

struct pmTile {
  uint64_t id = 0;
  std::string data;  // as it is to be stored (already compressed if so declared)
};

struct pmWriteOptions {
  // The header's descriptive fields (tile type, tile compression, bounds,
  // centre). Offsets, lengths, counts, zooms, clustering and the internal
  // compression are filled in by the writer.
  pmHeader header;
  std::string metadata = "{}";  // JSON text, stored gzip-compressed
  // Tile data in tile-id order (clustered), or else in the reverse order.
  bool clustered = true;
};

// The archive's bytes. Tiles with equal bytes share one copy, consecutive
// ids with equal bytes one run entry. Zooms come from the tiles' ids. Error
// when two tiles have the same id or an id is out of range.
Result<std::string> writeArchive(std::vector<pmTile> tiles, const pmWriteOptions& opts);

}  // namespace stash
