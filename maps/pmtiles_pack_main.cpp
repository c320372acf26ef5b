// pmtiles-pack: packs a folder of tiles laid out as <z>/<x>/<y>.<ext> into a
// PMTiles archive with the maps codec. The demo kit's maps are built with it.
//
//   pmtiles-pack --tiles DIR --out FILE --type mvt|png|jpeg|webp|avif
//                [--gzip-tiles] [--png-from-rgb SIZE] [--metadata FILE.json]
//                [--bounds W,S,E,N] [--center LON,LAT,ZOOM]
//
// --gzip-tiles stores each tile gzip-compressed (and says so in the header).
// --png-from-rgb turns raw SIZE×SIZE 8-bit RGB tiles into PNG images (the
// demo's terrain heights are computed as raw pixels).
// The archive is written beside FILE and renamed over it, so a running
// daemon sees either the old archive or the new one.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/fs.h"
#include "core/base/gzip.h"
#include "core/base/json.h"
#include "core/base/strf.h"
#include "maps/pm_writer.h"
#include "maps/png_write.h"

namespace stash {
namespace {

// Returns 2 so that run can return the call itself. Failures with the files or the archive, after
// the options are accepted, return 1 instead.
int usage(const std::string& why) {
  std::fprintf(stderr, "pmtiles-pack: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: pmtiles-pack --tiles DIR --out FILE --type mvt|png|jpeg|webp|avif\n"
               "       [--gzip-tiles] [--png-from-rgb SIZE] [--metadata FILE.json]"
               " [--bounds W,S,E,N]"
               " [--center LON,LAT,ZOOM]\n");
  return 2;
}

// Succeeds only when text holds exactly n numbers split by commas. With n = 3, "10,20,3" gives
// three values, while "10,20," fails: the loop condition allows at to equal the text's size, so
// one more pass finds an empty last part. After a failure out may hold the numbers read so far and
// must not be used.
bool parseNumbers(const std::string& text, size_t n, std::vector<double>& out) {
  out.clear();
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    char* end = nullptr;
    double v = std::strtod(part.c_str(), &end);
    // strtod stops at the first character it cannot use, so "5x" leaves end on the x and is
    // refused. An empty part leaves end on the terminator and would pass as 0, hence its own test.
    if (part.empty() || *end != '\0')
      return false;
    out.push_back(v);
    if (comma == std::string::npos)
      break;
    at = comma + 1;
  }
  return out.size() == n;
}

// Asks tileTypeName about each code, so the names accepted here are the codec's own and no second
// list has to be kept in step. A name that matches nothing gives kPMTileUnknown, which run
// refuses.
uint8_t tileTypeCode(const std::string& name) {
  for (uint8_t code = kPMTileMVT; code <= kPMTileAVIF; code++) {
    if (tileTypeName(code) == name)
      return code;
  }
  return kPMTileUnknown;
}

// The tiles under dir: every <z>/<x>/<y>.<ext> file with numeric parts.
Result<std::vector<pmTile>> readTiles(const std::string& dir, bool gzipTiles, int pngSize) {
  namespace fs = std::filesystem;
  std::vector<pmTile> out;
  std::error_code ec;
  // With an error_code the iterator does not throw: a directory that cannot be opened or stepped
  // through sets ec, which ends the loop and is reported after it.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec))
      continue;
    fs::path rel = it->path().lexically_relative(dir);
    std::vector<std::string> parts;
    for (const auto& p : rel)
      parts.push_back(p.string());
    long long z = 0, x = 0, y = 0;
    // One regular file that does not fit the layout stops the whole run. For 3/4/2.png the stem
    // gives y = 2, and 4 and 2 are both below 2^3 = 8, so it passes. The zoom is checked before
    // the shifts because the shift count has to be in range, and the limit of 30 keeps x and y
    // within the 32 bits they are cast to below.
    if (parts.size() != 3 || !parseInt(parts[0], z) || !parseInt(parts[1], x) ||
        !parseInt(fs::path(parts[2]).stem().string(), y) || z < 0 || z > 30 || x < 0 || y < 0 ||
        x >= (1ll << z) || y >= (1ll << z))
      return fail(ErrorKind::badInput, "not a tile of <z>/<x>/<y>.<ext>: " + rel.string());
    auto data = fsx::readFile(it->path().string());
    if (!data)
      return std::unexpected(data.error());
    // The pixels become a PNG before any gzip, so with both options a reader that undoes the gzip
    // finds an image. The size must match exactly: 256 wants 256 × 256 × 3 = 196,608 bytes.
    if (pngSize > 0) {
      auto png = pngFromPixels(*data, pngSize, pngSize, 3);
      if (!png)
        return std::unexpected(wrap(png.error(), rel.string()));
      data = std::move(*png);
    }
    out.push_back(
        {zxyToID(static_cast<uint8_t>(z), static_cast<uint32_t>(x), static_cast<uint32_t>(y)),
         gzipTiles ? gz::gzip(*data, 9) : std::move(*data)});
  }
  if (ec)
    return fail(ErrorKind::badInput, "read " + dir + ": " + ec.message());
  return out;
}

int run(int argc, char** argv) {
  std::string tilesDir, out, type, metadataPath;
  bool gzipTiles = false;
  long long pngSize = 0;
  // An empty center marks the option as not given; it is filled in once the archive's lowest zoom
  // is known.
  std::vector<double> bounds = {-180, -85.0511, 180, 85.0511}, center;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the next argument as the option's value and moves i past it. When there is none it
    // returns false, the branch's condition fails, and the option falls through to the final else,
    // which reports it as incomplete.
    auto value = [&](std::string& v) {
      if (i + 1 >= argc)
        return false;
      v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--gzip-tiles") {
      gzipTiles = true;
    } else if (a == "--tiles" && value(tilesDir)) {
    } else if (a == "--out" && value(out)) {
    } else if (a == "--type" && value(type)) {
    } else if (a == "--metadata" && value(metadataPath)) {
    } else if (a == "--png-from-rgb" && value(v)) {
      if (!parseInt(v, pngSize) || pngSize < 1 || pngSize > 4096)
        return usage("--png-from-rgb wants a tile size in pixels");
    } else if (a == "--bounds" && value(v)) {
      if (!parseNumbers(v, 4, bounds))
        return usage("--bounds wants W,S,E,N");
    } else if (a == "--center" && value(v)) {
      if (!parseNumbers(v, 3, center))
        return usage("--center wants LON,LAT,ZOOM");
    } else {
      return usage("unknown or incomplete option " + quote(a));
    }
  }
  if (tilesDir.empty() || out.empty() || type.empty())
    return usage("--tiles, --out and --type are required");
  pmWriteOptions o;
  o.header.tileType = tileTypeCode(type);
  if (o.header.tileType == kPMTileUnknown)
    return usage("unknown tile type " + quote(type));
  // Must agree with what readTiles does with the same flag, since readers rely on this code to
  // know whether to decompress a tile.
  o.header.tileCompression = gzipTiles ? kPMCompressionGzip : kPMCompressionNone;
  o.header.minLon = bounds[0];
  o.header.minLat = bounds[1];
  o.header.maxLon = bounds[2];
  o.header.maxLat = bounds[3];
  if (!metadataPath.empty()) {
    auto m = fsx::readFile(metadataPath);
    if (!m) {
      std::fprintf(stderr, "pmtiles-pack: %s\n", m.error().message.c_str());
      return 1;
    }
    // Parsing is only a check: the file's own bytes go into the archive, with their spacing and
    // key order.
    if (auto parsed = json::parse(*m); !parsed || !parsed->isObject()) {
      std::fprintf(stderr, "pmtiles-pack: %s: not a JSON object\n", metadataPath.c_str());
      return 1;
    }
    o.metadata = *m;
  }
  auto tiles = readTiles(tilesDir, gzipTiles, static_cast<int>(pngSize));
  if (!tiles) {
    std::fprintf(stderr, "pmtiles-pack: %s\n", tiles.error().message.c_str());
    return 1;
  }
  if (tiles->empty()) {
    std::fprintf(stderr, "pmtiles-pack: no tiles in %s\n", tilesDir.c_str());
    return 1;
  }
  // Taken now because the tiles are moved into writeArchive on the next line.
  const size_t count = tiles->size();
  auto archive = writeArchive(std::move(*tiles), o);
  if (!archive) {
    std::fprintf(stderr, "pmtiles-pack: %s\n", archive.error().message.c_str());
    return 1;
  }
  // The centre defaults to the middle of the bounds at the lowest zoom.
  auto h = parsePMHeader(*archive).value();
  if (center.empty())
    center = {(bounds[0] + bounds[2]) / 2, (bounds[1] + bounds[3]) / 2, double(h.minZoom)};
  h.centerLon = center[0];
  h.centerLat = center[1];
  h.centerZoom = static_cast<uint8_t>(center[2]);
  // The header has a fixed size, so 127 bytes replace 127 bytes and the section offsets inside it
  // still hold.
  archive->replace(0, kPMHeaderSize, h.bytes());
  if (auto st = fsx::writeFileAtomic(out, *archive, 0644, true); !st) {
    std::fprintf(stderr, "pmtiles-pack: %s\n", st.error().message.c_str());
    return 1;
  }
  std::fprintf(stderr, "pmtiles-pack: %s: %zu tiles, z%d-%d, %zu bytes\n", out.c_str(), count,
               h.minZoom, h.maxZoom, archive->size());
  return 0;
}

}  // namespace
}  // namespace stash

int main(int argc, char** argv) {
  return stash::run(argc, argv);
}
