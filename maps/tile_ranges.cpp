// Which tile ids a bounding box and zoom range cover.

#include <algorithm>
#include <cmath>

#include "core/base/strf.h"
#include "maps/extract.h"
#include "maps/pmtiles.h"

namespace stash {

// Turns a longitude/latitude box and a zoom span into ascending half-open ranges of tile ids, and
// cuts such ranges down to a window. Both corners of the box are projected at each zoom, the tiles
// between them become ids, and consecutive ids are joined into ranges. A zoom that is covered
// completely becomes one range without its tiles being listed. The order that wantedRanges leaves
// behind is what lets overlap start with a binary search.
std::pair<uint32_t, uint32_t> lonLatToTile(int z, double lon, double lat) {
  const double n = std::ldexp(1.0, z);
  lat = std::clamp(lat, -85.0511, 85.0511);
  lon = std::clamp(lon, -180.0, 179.9999999);
  const double phi = lat * M_PI / 180;
  double x = std::floor((lon + 180) / 360 * n);
  // Web Mercator row, counted from the north: at zoom 1 the equator gives log(1) = 0, so 0.5 * 1 *
  // 2 = row 1, the southern one.
  double y = std::floor(0.5 * (1 - std::log(std::tan(phi) + 1 / std::cos(phi)) / M_PI) * n);
  x = std::clamp(x, 0.0, n - 1);
  y = std::clamp(y, 0.0, n - 1);
  return {static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
}

Result<std::vector<idRange>> wantedRanges(int minZoom, int maxZoom,
                                          const std::vector<double>& bbox) {
  if (maxZoom > kPMMaxZoom)
    return fail(ErrorKind::permanent, strf("zoom %d out of range", maxZoom));
  minZoom = std::max(minZoom, 0);
  if (bbox.size() != 4)
    return std::vector<idRange>{{firstTileID(minZoom), firstTileID(maxZoom + 1)}};
  const double west = bbox[0], south = bbox[1], east = bbox[2], north = bbox[3];
  // Written as negated comparisons so that a NaN corner is refused too.
  if (!(west < east) || !(south < north))
    return fail(ErrorKind::permanent, "bbox must be [west, south, east, north]");
  std::vector<idRange> ranges;
  std::vector<uint64_t> ids;
  for (int z = minZoom; z <= maxZoom; z++) {
    auto [x0, yS] = lonLatToTile(z, west, south);
    auto [x1, yN] = lonLatToTile(z, east, north);
    // Rows grow southward, so the south corner has the larger y. Widening to 64 bits first keeps
    // the product from overflowing.
    const uint64_t count = (uint64_t{x1} - x0 + 1) * (uint64_t{yS} - yN + 1);
    if (count > kMaxBoxTiles)
      return fail(ErrorKind::permanent,
                  strf("bbox covers %llu tiles at z%d; use a smaller bbox or lower maxzoom",
                       static_cast<unsigned long long>(count), z));
    if (count == firstTileID(z + 1) - firstTileID(z)) {
      ranges.push_back({firstTileID(z), firstTileID(z + 1)});
      continue;
    }
    for (uint64_t x = x0; x <= x1; x++) {
      for (uint64_t y = yN; y <= yS; y++)
        ids.push_back(
            zxyToID(static_cast<uint8_t>(z), static_cast<uint32_t>(x), static_cast<uint32_t>(y)));
    }
  }
  // The loops go column by column, which is not id order, and the joining below needs ascending
  // ids.
  std::sort(ids.begin(), ids.end());
  for (uint64_t id : ids) {
    if (!ranges.empty() && ranges.back().end == id)
      ranges.back().end++;
    else
      ranges.push_back({id, id + 1});
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const idRange& a, const idRange& b) { return a.start < b.start; });
  return ranges;
}

std::vector<idRange> overlap(const std::vector<idRange>& ranges, uint64_t start, uint64_t end) {
  std::vector<idRange> out;
  // Finds the first range that ends after start. With [0,5) and [8,12) and the window 5 to 10, the
  // first is skipped and [8,10) comes out.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), start,
                             [](uint64_t v, const idRange& r) { return v < r.end; });
  for (; it != ranges.end() && it->start < end; ++it) {
    idRange r{std::max(it->start, start), std::min(it->end, end)};
    if (r.start < r.end)
      out.push_back(r);
  }
  return out;
}

}  // namespace stash
