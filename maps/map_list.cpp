// The map list of /api/maps and the MCP tool list_maps.

#include "maps/map_list.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "core/base/fs.h"
#include "core/base/gzip.h"
#include "core/base/strf.h"
#include "core/manifest.h"
#include "core/respond.h"
#include "library/zim_client.h"
#include "maps/pmtiles.h"

namespace stash {

namespace {

// The metadata as text: gunzipped when the header says gzip (raw when it is
// not gzip after all; what came out before a later fault is kept).
std::string metadataText(std::string raw, uint8_t compression) {
  if (compression != kPMCompressionGzip || !gz::looksGzipped(raw))
    return raw;
  // Inflation stops at four times the stored limit, 16,777,212 bytes. On failure the text inflated
  // so far is returned, and the JSON parser decides whether it is usable.
  std::string partial;
  auto d = gz::gunzip(raw, kMaxMetadataBytes * 4, &partial);
  return d ? std::move(*d) : partial;
}

bool contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

// Picks the role from the tile type first, then from encoding, file name and layer ids. It needs
// those fields of MapInfo filled in beforehand. An unknown tile type is empty, thus not "mvt", and
// can still become terrain by name.
std::string decideLayer(const MapInfo& m) {
  const std::string name = toLower(m.file);
  // Vector tiles are kept out of this test, so a vector map named "terrain-lines" ends up as
  // basemap.
  if (m.tileType != "mvt" && (m.encoding == "terrarium" || m.encoding == "mapbox" ||
                              contains(name, "terrain") || contains(name, "dem")))
    return "terrain";
  // One layer with the exact id "trails" is enough, while the file name needs only to contain
  // "trail".
  if (m.tileType == "mvt") {
    bool trailsLayer = false;
    for (const auto& l : m.layers)
      trailsLayer = trailsLayer || l == "trails";
    if (trailsLayer || contains(name, "trail"))
      return "trails";
    return "basemap";
  }
  return "raster";
}

}  // namespace

// Reads in two steps, header then metadata. Opening or header trouble is an error; from the
// metadata on, each failure returns the info gathered so far.
Result<pmInfo> pmtilesInfo(const std::string& path) {
  fsx::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.ok())
    return std::unexpected(sysError("open " + path, errno));
  auto head = fsx::readAt(f.get(), 0, kPMHeaderSize, path);
  if (!head)
    return std::unexpected(head.error());
  auto h = parsePMHeader(*head);
  if (!h)
    return std::unexpected(wrap(h.error(), path));
  pmInfo info;
  info.tileType = std::string(tileTypeName(h->tileType));
  info.minzoom = h->minZoom;
  info.maxzoom = h->maxZoom;
  info.bounds = {h->minLon, h->minLat, h->maxLon, h->maxLat};
  // The length is a claim of the header, so it is bounded before it decides how much is read.
  if (h->metadataLength == 0 || h->metadataLength > kMaxMetadataBytes)
    return info;
  auto raw = fsx::readAt(f.get(), h->metadataOffset, h->metadataLength, path);
  if (!raw)
    return info;
  auto meta = json::parse(metadataText(std::move(*raw), h->internalCompression));
  if (!meta || !meta->isObject())
    return info;
  // Kept as JSON of whatever type it has; listMaps later takes it only when it is a string.
  if (const json::Node* enc = meta->get("encoding"))
    info.encoding = enc->toJson();
  if (const json::Node* vl = meta->get("vector_layers"); vl && vl->isArray()) {
    // Set before the loop, so an empty vector_layers gives an empty list, distinct from an absent
    // one.
    info.layers.emplace();
    for (const auto& l : vl->items) {
      const json::Node* id = l.isObject() ? l.get("id") : nullptr;
      if (id && id->isString())
        info.layers->push_back(id->text);
    }
  }
  return info;
}

// Joins three sources for each file: the manifest for id, title and layer, stat for the size, and
// pmtilesInfo for the rest. Defaults fill the remaining gaps at the end.
std::vector<MapInfo> listMaps(Kit& kit) {
  Manifest m = loadManifest(kit).value_or(Manifest{});
  // The pointers lead into m.items, so m must stay alive and unchanged while they are used. When
  // two items share a base name, the later one wins.
  std::map<std::string, const Item*> byFile;
  for (const auto& it : m.items) {
    if ((it.kind == "pmtiles" || it.kind == "extract") && !it.dest.empty())
      byFile[fsx::baseName(it.dest)] = &it;
  }
  std::vector<MapInfo> out;
  const std::string dir = kit.root + "/maps";
  for (const auto& name : fsx::listDir(dir)) {
    if (!endsWith(name, ".pmtiles"))
      continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    // A file that vanished since the listing is passed over.
    if (::stat(path.c_str(), &st) != 0)
      continue;
    MapInfo mi;
    if (auto it = byFile.find(name); it != byFile.end()) {
      mi.id = it->second->id;
      mi.title = it->second->title;
      mi.layer = it->second->layer;
    }
    mi.file = name;
    const std::string enc = escapePath(name);
    mi.url = "/maps/" + enc;
    mi.tiles = "/tiles/" + enc + "/{z}/{x}/{y}";
    mi.sizeMb = static_cast<double>(st.st_size) / 1e6;
    if (auto info = pmtilesInfo(path)) {
      mi.tileType = info->tileType;
      mi.minzoom = info->minzoom;
      mi.maxzoom = info->maxzoom;
      mi.bounds = info->bounds;
      if (info->encoding && info->encoding->is_string())
        mi.encoding = info->encoding->get<std::string>();
      if (info->layers)
        mi.layers = *info->layers;
    }
    // This has to follow the archive's facts, because decideLayer reads tileType, encoding and
    // layers.
    if (mi.layer.empty())
      mi.layer = decideLayer(mi);
    if (mi.id.empty())
      mi.id = name.substr(0, name.size() - std::string_view(".pmtiles").size());
    // The title falls back to the id, which must therefore be settled first: "world.pmtiles" gives
    // "world" for both.
    if (mi.title.empty())
      mi.title = mi.id;
    out.push_back(std::move(mi));
  }
  return out;
}

json::Json mapsJSON(const std::vector<MapInfo>& maps) {
  // Starting from an explicit array makes an empty list encode as [] and not null.
  json::Json a = json::Json::array();
  for (const auto& m : maps)
    a.push_back(json::encode(m));
  return a;
}

void handleMaps(Kit& kit, http::Request&, http::ResponseWriter& w) {
  writeJSON(w, 200, mapsJSON(listMaps(kit)));
}

}  // namespace stash
