#pragma once
// Tracks recorded on the map page, stored as GPX 1.1 files in local/tracks
// (served with the owner's documents under /files/).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/http.h"
#include "core/base/json.h"
#include "core/kit.h"

namespace stash {

inline constexpr size_t kTrackBodyLimit = 16 << 20;

struct trackPoint {
  double lat = 0;
  double lon = 0;
  std::optional<double> ele;  // metres
  std::string time;           // written as given
  static constexpr auto members =
      std::tuple{json::member("lat", &trackPoint::lat), json::member("lon", &trackPoint::lon),
                 json::member("ele", &trackPoint::ele), json::member("time", &trackPoint::time)};
};

struct trackRequest {
  std::string name;
  std::vector<trackPoint> points;
  static constexpr auto members = std::tuple{json::member("name", &trackRequest::name),
                                             json::member("points", &trackRequest::points)};
};

// The GPX file of one track with one segment.
std::string gpx(std::string_view name, const std::vector<trackPoint>& points);

// local/tracks/<YYYY-MM-DD-HHMM>-<slug of name, or "track">.gpx at the local
// time now.
std::string trackFileName(std::string_view name, std::chrono::system_clock::time_point now);

// /api/tracks. GET: the stored tracks, [{bytes, modified, name, path, url}]
// in file order. POST {name, points}: stores one (400 "need {name,
// points:[{lat,lon,ele?,time?}]}" for a body that is not such a request or
// has no points; 500 with the system's message when it cannot be written),
// answering {points, saved}. Other methods: 405 "GET or POST".
void handleTracks(Kit& kit, http::Request& r, http::ResponseWriter& w);

}  // namespace stash
