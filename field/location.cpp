/*
 * Finds the kit's position by trying sources in turn, and serves it over HTTP. A report posted to
 * handleLocation is checked, stamped and written to a file, which currentLocation reads again on
 * each call, so no position is held in memory. Later sources are consulted only when the earlier
 * ones give nothing.
 */
#include "field/location.h"

#include <cstdio>

#include "core/base/fs.h"
#include "core/base/timefmt.h"
#include "core/online.h"
#include "core/respond.h"
#include "core/settings.h"
#include "field/calendar.h"
#include "field/feed.h"
#include "field/services.h"

namespace stash::field {

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

constexpr auto kReportLife = 24h;

// Both limits are inclusive. NaN fails each comparison and so is refused too.
bool onGlobe(double lat, double lon) {
  return lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180;
}

std::string locationFile(const Kit& kit) {
  return kit.root + "/state/location.json";
}

// A file that is missing, unreadable as a location or without a valid time counts as no report, so
// the caller moves on to the next source. At exactly 24 hours the report has expired.
std::optional<location> browserReport(Kit& kit) {
  auto text = fsx::readFile(locationFile(kit));
  if (!text)
    return std::nullopt;
  auto loc = json::read<location>(*text);
  Instant at;
  if (!loc || !parseRFC3339(loc->at, at) || system_clock::now() - at >= kReportLife)
    return std::nullopt;
  return *loc;
}

struct ipAnswer {
  std::string latitude, longitude;  // GeoJS writes numbers as texts
  static constexpr auto members = std::tuple{json::member("latitude", &ipAnswer::latitude),
                                             json::member("longitude", &ipAnswer::longitude)};
};

std::optional<location> ipGuess(Kit& kit, std::stop_token stop) {
  feedResult r = feed(kit, stop, "ipgeo", serviceBase(service::geojs) + "/v1/ip/geo.json", 1h);
  ipAnswer a;
  if (!r.hasData || !json::decode(r.data, a))
    return std::nullopt;
  // One scan checks both texts: "52.3740" and "4.8897" become "52.3740 4.8897" and give two
  // numbers. If either is empty or not a number, fewer than two are read and there is no guess.
  std::string both = a.latitude + " " + a.longitude;
  double lat = 0, lon = 0;
  if (std::sscanf(both.c_str(), "%lf %lf", &lat, &lon) != 2 || !onGlobe(lat, lon))
    return std::nullopt;
  // The time is that of the fetch, not of this call, so a guess from an old saved answer shows its
  // age.
  return location{lat, lon, "ip", formatInstant(r.fetchedAt)};
}

// At most cap bytes of the request body; what lies beyond is not read.
Result<std::string> bodyPrefix(http::Request& r, size_t cap) {
  std::string out;
  char buf[4096];
  while (out.size() < cap) {
    auto n = r.body->read(buf, std::min(sizeof buf, cap - out.size()));
    if (!n)
      return std::unexpected(n.error());
    if (*n == 0)
      break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

Result<location> currentLocation(Kit& kit, std::stop_token stop, bool networkAllowed) {
  if (auto loc = browserReport(kit))
    return *loc;
  // Without permission the online check is not made either.
  if (networkAllowed && online(kit)) {
    if (auto loc = ipGuess(kit, stop))
      return *loc;
  }
  Config cfg = loadConfig(kit);
  if (cfg.home)
    return location{cfg.home->lat, cfg.home->lon, "home", kZeroInstant};
  return fail(ErrorKind::notFound,
              "no location: allow location in the browser or set a home place");
}

void handleLocation(Kit& kit, http::Request& r, http::ResponseWriter& w) {
  if (r.method == "GET") {
    auto loc = currentLocation(kit, r.stop, false);
    writeJSON(w, 200, loc ? json::encode(*loc) : json::Json(nullptr));
    return;
  }
  // A body that fails to read becomes a failed doc, so it ends in the same 400 as bad JSON.
  auto body = bodyPrefix(r, kLocationBodyLimit);
  auto doc = body ? json::parse(*body) : Result<json::Node>(fail("unread"));
  location loc;
  if (!doc || !doc->isObject() || !json::decode(*doc, loc) || !onGlobe(loc.lat, loc.lon)) {
    httpError(w, 400, "need {lat, lon}");
    return;
  }
  // Set after the decode because the request may carry its own source and at, which must not be
  // stored.
  loc.source = "browser";
  loc.at = formatInstant(system_clock::now());
  (void)fsx::writeFileAtomic(locationFile(kit), json::toCompact(loc), 0644);
  writeJSON(w, 200, json::encode(loc));
}

}  // namespace stash::field
