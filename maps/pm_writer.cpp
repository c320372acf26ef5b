/*
 * Packs a set of tiles into one archive held in memory. Tiles are sorted by id, equal contents are
 * stored once, and runs of neighbouring ids become single directory entries. buildDirs turns those
 * entries into root and leaves, and only then can the header be filled in, since its offsets
 * depend on the sizes of the other parts.
 */
#include "maps/pm_writer.h"

#include <algorithm>
#include <unordered_map>

#include "core/base/gzip.h"
#include "core/base/strf.h"

namespace stash {

Result<std::string> writeArchive(std::vector<pmTile> tiles, const pmWriteOptions& opts) {
  std::sort(tiles.begin(), tiles.end(),
            [](const pmTile& a, const pmTile& b) { return a.id < b.id; });
  // Sorting has put equal ids side by side, so comparing neighbours finds every duplicate.
  for (size_t i = 1; i < tiles.size(); i++) {
    if (tiles[i].id == tiles[i - 1].id)
      return fail(ErrorKind::badInput,
                  strf("tile id %llu given twice", static_cast<unsigned long long>(tiles[i].id)));
  }
  // Distinct contents, in the order they are stored.
  std::vector<size_t> order(tiles.size());
  for (size_t i = 0; i < order.size(); i++)
    order[i] = opts.clustered ? i : order.size() - 1 - i;
  // The keys are views of the tiles' own bytes, so tiles must not be changed or moved from this
  // point on.
  std::unordered_map<std::string_view, uint64_t> offsetOf;
  std::string data;
  for (size_t i : order) {
    // The offset is the size of data before the append; a content seen before keeps its first
    // offset and adds nothing.
    if (offsetOf.emplace(tiles[i].data, data.size()).second)
      data += tiles[i].data;
  }
  std::vector<pmEntry> entries;
  for (const auto& t : tiles) {
    const uint64_t off = offsetOf.at(t.data);
    if (!entries.empty()) {
      pmEntry& last = entries.back();
      // The length is compared too, because an empty tile can share its offset with the content
      // stored next. Ids 5, 6 and 7 with equal bytes become one entry with run length 3, while a
      // gap in the ids starts a new one.
      if (last.offset == off && last.length == t.data.size() &&
          last.tileID + last.runLength == t.id && last.runLength < UINT32_MAX) {
        last.runLength++;
        continue;
      }
    }
    entries.push_back(pmEntry{t.id, off, static_cast<uint32_t>(t.data.size()), 1});
  }
  pmDirs dirs = buildDirs(entries);
  const std::string meta = gz::gzip(opts.metadata, 9);

  pmHeader h = opts.header;
  h.rootOffset = kPMHeaderSize;
  h.rootLength = dirs.root.size();
  h.metadataOffset = h.rootOffset + h.rootLength;
  h.metadataLength = meta.size();
  h.leafOffset = h.metadataOffset + h.metadataLength;
  h.leafLength = dirs.leaves.size();
  h.dataOffset = h.leafOffset + h.leafLength;
  h.dataLength = data.size();
  h.addressedTiles = tiles.size();
  h.tileEntries = entries.size();
  h.tileContents = offsetOf.size();
  h.clustered = opts.clustered;
  h.internalCompression = kPMCompressionGzip;
  if (!tiles.empty()) {
    // Tile ids rise with the zoom, so the first and last tile give the range. Without tiles, the
    // zooms of the caller's header stay.
    auto lo = idToZxy(tiles.front().id), hi = idToZxy(tiles.back().id);
    if (!lo || !hi)
      return fail(ErrorKind::badInput, "tile id out of range");
    h.minZoom = lo->z;
    h.maxZoom = hi->z;
  }
  // The parts must follow in the order used for the offsets above: root, metadata, leaves, data.
  std::string out = h.bytes();
  out += dirs.root;
  out += meta;
  out += dirs.leaves;
  out += data;
  return out;
}

}  // namespace stash
