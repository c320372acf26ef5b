// Earthquakes and space weather: the two feeds shared by every place.

#include <algorithm>
#include <cmath>

#include "field/feed.h"
#include "field/feeds.h"
#include "field/services.h"

namespace stash::field {

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

struct quakeProps {
  // Optional because the feed can send null for a quake without a magnitude.
  std::optional<double> mag;
  std::string place;
  long long time = 0;  // ms since the epoch
  std::string url;
  long long tsunami = 0;
  std::optional<std::string> alert;
  static constexpr auto members = std::tuple{
      json::member("mag", &quakeProps::mag),         json::member("place", &quakeProps::place),
      json::member("time", &quakeProps::time),       json::member("url", &quakeProps::url),
      json::member("tsunami", &quakeProps::tsunami), json::member("alert", &quakeProps::alert)};
};
struct quakeGeometry {
  std::vector<double> coordinates;  // longitude, latitude, depth
  static constexpr auto members =
      std::tuple{json::member("coordinates", &quakeGeometry::coordinates)};
};
struct quakeFeature {
  quakeProps properties;
  quakeGeometry geometry;
  static constexpr auto members = std::tuple{json::member("properties", &quakeFeature::properties),
                                             json::member("geometry", &quakeFeature::geometry)};
};
struct quakeCollection {
  std::vector<quakeFeature> features;
  static constexpr auto members = std::tuple{json::member("features", &quakeCollection::features)};
};

// One quake as the brief shows it.
struct quake {
  // Has no omitEmpty, unlike depthKm and alert: an unknown magnitude is written as null, while
  // those two are left out.
  std::optional<double> mag;
  std::string place, time;
  long long distanceKm = 0;
  std::string url;
  bool tsunami = false;
  std::optional<double> depthKm;
  std::optional<std::string> alert;
  static constexpr auto members =
      std::tuple{json::member("mag", &quake::mag),
                 json::member("place", &quake::place),
                 json::member("time", &quake::time),
                 json::member("distance_km", &quake::distanceKm),
                 json::member("url", &quake::url),
                 json::member("tsunami", &quake::tsunami),
                 json::member("depth_km", &quake::depthKm, json::omitEmpty),
                 json::member("alert", &quake::alert, json::omitEmpty)};
};

// Times the clock can hold (about 1678 to 2262); a feed that says otherwise
// is wrong about that quake.
constexpr long long kMaxEpochMs = 9'000'000'000'000LL;

// The last member of exactly this name, as received; null when absent.
json::Json memberAsIs(const json::Node& obj, std::string_view name) {
  json::Json v = nullptr;
  for (const auto& [k, m] : obj.members)
    if (k == name)
      v = m.toJson();
  return v;
}

// Nulls pass for either type, and so does an empty list; kpIndex() rules out the empty list
// beforehand.
bool allOf(const json::Node& list, json::Node::Type t) {
  return std::all_of(list.items.begin(), list.items.end(),
                     [t](const json::Node& n) { return n.type == t || n.isNull(); });
}

// Tested from the top down, since a kp of 7 meets the lower limits too. Each limit belongs to the
// stronger text: 5.0 is a storm, 4.67 is unsettled.
const char* radioText(double kp) {
  if (kp >= 7)
    return "severe geomagnetic storm: HF radio blackouts likely";
  if (kp >= 5)
    return "geomagnetic storm: HF radio degraded at high latitudes";
  if (kp >= 4)
    return "unsettled: some HF fading possible";
  return "quiet: normal HF conditions";
}

}  // namespace

// Haversine formula. One degree along the equator gives a = sin²(0.5°), about 0.0000762, and so
// 111.19 km. Longitudes need no wrapping at the date line: a difference of -359 degrees has the
// same squared half-angle sine as one of 1 degree.
double haversineKm(double lat1, double lon1, double lat2, double lon2) {
  double p1 = lat1 * std::numbers::pi / 180, p2 = lat2 * std::numbers::pi / 180;
  double dp = p2 - p1, dl = (lon2 - lon1) * std::numbers::pi / 180;
  double a = std::sin(dp / 2) * std::sin(dp / 2) +
             std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
  // 12742 is twice the radius of 6371 km.
  return 12742 * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

json::Json quakes(Kit& kit, std::stop_token stop, double lat, double lon, double radiusKm) {
  // Neither the place nor the radius is part of the request, so one saved list serves every call
  // and the distance is filtered below.
  std::string url = serviceBase(service::usgs) + "/earthquakes/feed/v1.0/summary/2.5_day.geojson";
  feedResult r = feed(kit, stop, "usgs_2.5_day", url, 15min);
  jsonMap out = feedMeta(r);
  std::vector<quake> found;
  quakeCollection c;
  if (r.hasData && json::decode(r.data, c)) {
    for (const auto& f : c.features) {
      const auto& xyz = f.geometry.coordinates;
      const quakeProps& p = f.properties;
      // Two coordinates are read below without a further check. The time limit keeps the
      // conversion in range: 9e12 ms are 9e18 ns, under the 9.22e18 that a signed 64-bit count
      // holds.
      if (xyz.size() < 2 || std::llabs(p.time) > kMaxEpochMs)
        continue;
      // The feed puts longitude first, haversineKm() latitude, hence the swapped indexes.
      double d = haversineKm(lat, lon, xyz[1], xyz[0]);
      // Negated so that a NaN distance is dropped as well, since comparisons with NaN are false. A
      // quake exactly on the radius stays.
      if (!(d <= radiusKm))
        continue;
      quake q;
      q.mag = p.mag;
      q.place = p.place;
      q.time = formatInstant(Instant{milliseconds{p.time}});
      // Rounded only after the filter: with a radius of 500, a quake at 500.4 km is already out.
      q.distanceKm = std::llround(d);
      q.url = p.url;
      q.tsunami = p.tsunami == 1;
      if (xyz.size() >= 3)
        q.depthKm = xyz[2];
      q.alert = p.alert;
      found.push_back(std::move(q));
    }
  }
  // Compares rounded distances, so 56.7 and 57.2 km tie at 57 and keep the order of the feed.
  std::stable_sort(found.begin(), found.end(),
                   [](const quake& a, const quake& b) { return a.distanceKm < b.distanceKm; });
  json::Json list = json::Json::array();
  for (const auto& q : found)
    list.push_back(json::encode(q));
  out["radius_km"] = json::encode(radiusKm);
  // Set even when nothing was found or fetched, so callers can count on the list.
  out["quakes"] = std::move(list);
  return json::encode(out);
}

json::Json kpIndex(Kit& kit, std::stop_token stop) {
  std::string url = serviceBase(service::swpc) + "/products/noaa-planetary-k-index.json";
  feedResult r = feed(kit, stop, "swpc_kp", url, 1h);
  jsonMap out = feedMeta(r);
  const json::Node& d = r.data;
  // The test for items also guards the back() calls below.
  if (r.hasData && d.isArray() && !d.items.empty()) {
    // A list that mixes objects and arrays fits neither form and yields no kp or time.
    if (allOf(d, json::Node::Type::object)) {
      // The current product: one object per three hours.
      out["kp"] = memberAsIs(d.items.back(), "Kp");
      out["time"] = memberAsIs(d.items.back(), "time_tag");
    } else if (allOf(d, json::Node::Type::array) && d.items.size() >= 2 &&
               d.items.back().items.size() >= 2) {
      // The older table: a header row, then rows of texts.
      out["time"] = d.items.back().items[0].toJson();
      // Columns are taken by position, without reading the header. A value sent as text stays
      // text.
      out["kp"] = d.items.back().items[1].toJson();
    }
  }
  // Text such as "1.67" and the null of an absent "Kp" are not numbers and get no radio line.
  if (auto kp = out.find("kp"); kp != out.end() && kp->second.is_number())
    out["radio"] = radioText(kp->second.get<double>());
  return json::encode(out);
}

}  // namespace stash::field
