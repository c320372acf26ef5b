// pmtiles-fixture: writes a planet-like PMTiles archive for the extract's
// end-to-end test and benchmark: every tile of zooms 0..MAXZOOM (87,381 at
// zoom 8, enough for leaf directories), each of a pseudo-random length and
// content, with one shared "ocean" tile repeated in runs as real planets
// have.
//
//   pmtiles-fixture --out FILE [--maxzoom N] [--seed S]

#include <cstdio>
#include <string>

#include "core/base/fs.h"
#include "core/base/strf.h"
#include "maps/mix_bits.h"
#include "maps/pm_writer.h"

namespace stash {
namespace {

std::string tileFor(uint64_t id, uint64_t seed) {
  uint64_t r = mixBits(id ^ seed);
  // About one tile in four is open sea, in runs of neighbouring ids.
  if (id > 20 && mixBits((id / 6) ^ seed) % 4 == 0)
    return "ocean";
  size_t len = 50 + static_cast<size_t>(r % 650);
  std::string t = strf("tile %llu:", static_cast<unsigned long long>(id));
  while (t.size() < len) {
    r = mixBits(r);
    t.append(reinterpret_cast<const char*>(&r), 8);
  }
  t.resize(len);
  return t;
}

int run(int argc, char** argv) {
  std::string out;
  long long maxZoom = 8, seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--out")
      out = v;
    else if (a == "--maxzoom" && parseInt(v, maxZoom) && maxZoom >= 0 && maxZoom <= 12)
      continue;
    else if (a == "--seed" && parseInt(v, seed))
      continue;
    else
      out.clear(), i = argc;
  }
  if (out.empty()) {
    std::fprintf(stderr, "usage: pmtiles-fixture --out FILE [--maxzoom 0..12] [--seed S]\n");
    return 2;
  }
  std::vector<pmTile> tiles;
  for (uint64_t id = 0; id < firstTileID(static_cast<int>(maxZoom) + 1); id++)
    tiles.push_back({id, tileFor(id, static_cast<uint64_t>(seed))});
  pmWriteOptions o;
  o.header.tileType = kPMTileMVT;
  o.header.minLon = -180;
  o.header.minLat = -85.0511;
  o.header.maxLon = 180;
  o.header.maxLat = 85.0511;
  o.metadata = R"({"name":"planet-like test archive","vector_layers":[{"id":"earth"}]})";
  auto a = writeArchive(std::move(tiles), o);
  if (!a) {
    std::fprintf(stderr, "pmtiles-fixture: %s\n", a.error().message.c_str());
    return 1;
  }
  if (auto st = fsx::writeFileAtomic(out, *a, 0644); !st) {
    std::fprintf(stderr, "pmtiles-fixture: %s\n", st.error().message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace stash

int main(int argc, char** argv) {
  return stash::run(argc, argv);
}
