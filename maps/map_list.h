#pragma once
// The kit's map list: every maps/*.pmtiles with its size, zooms, bounds, tile
// format, vector layers and the role it plays on the map page.

#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/http.h"
#include "core/base/json.h"
#include "core/kit.h"

namespace stash {

// Metadata blocks this large or larger are not read.
inline constexpr uint64_t kMaxMetadataBytes = 4'194'303;

struct MapInfo {
  std::string id;
  std::string title;
  std::string file;
  std::string url;    // "/maps/<file>": the whole archive, for range reads
  std::string tiles;  // "/tiles/<file>/{z}/{x}/{y}"
  double sizeMb = 0;
  std::string layer;  // basemap, terrain, trails, raster, or the manifest's own
  std::string tileType;
  int minzoom = 0;
  int maxzoom = 0;
  std::vector<double> bounds;  // west, south, east, north
  std::string encoding;
  std::vector<std::string> layers;
  static constexpr auto members =
      std::tuple{json::member("id", &MapInfo::id),
                 json::member("title", &MapInfo::title),
                 json::member("file", &MapInfo::file),
                 json::member("url", &MapInfo::url),
                 json::member("tiles", &MapInfo::tiles),
                 json::member("size_mb", &MapInfo::sizeMb),
                 json::member("layer", &MapInfo::layer),
                 json::member("tile_type", &MapInfo::tileType, json::omitEmpty),
                 json::member("minzoom", &MapInfo::minzoom),
                 json::member("maxzoom", &MapInfo::maxzoom),
                 json::member("bounds", &MapInfo::bounds, json::omitEmpty),
                 json::member("encoding", &MapInfo::encoding, json::omitEmpty),
                 json::member("layers", &MapInfo::layers, json::omitEmpty)};
};

// What the header and metadata of one archive say.
struct pmInfo {
  std::string tileType;  // "mvt", "png", ... or ""
  int minzoom = 0;
  int maxzoom = 0;
  std::vector<double> bounds;
  std::optional<json::Json> encoding;  // the metadata's value, of any type
  std::optional<std::vector<std::string>> layers;
};

// Reads the header (its errors are returned) and, when it can, the metadata
// (gzip or plain JSON; a metadata block that cannot be read or parsed just
// leaves encoding and layers out).
Result<pmInfo> pmtilesInfo(const std::string& path);

// Every maps/*.pmtiles in file-name order, never failing: an unreadable
// archive is listed with its file facts and a role guessed from its name.
std::vector<MapInfo> listMaps(Kit& kit);
// The list as JSON ([] when empty).
json::Json mapsJSON(const std::vector<MapInfo>& maps);

// /api/maps, any method: 200 with the list.
void handleMaps(Kit& kit, http::Request& r, http::ResponseWriter& w);

}  // namespace stash
