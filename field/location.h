#pragma once
// Where the kit is: the position the browser last reported (kept in
// state/location.json for 24 hours), else a guess from the machine's public
// IP address (through the feed cache, when network use is allowed), else the
// home place of the settings.

#include <stop_token>
#include <string>

#include "core/base/error.h"
#include "core/base/http.h"
#include "core/base/json.h"
#include "core/kit.h"

namespace stash::field {

inline constexpr size_t kLocationBodyLimit = 4096;

struct location {
  double lat = 0, lon = 0;
  std::string source;  // "browser", "ip" or "home"
  std::string at;      // RFC 3339, UTC; the zero instant for the home place
  static constexpr auto members =
      std::tuple{json::member("lat", &location::lat), json::member("lon", &location::lon),
                 json::member("source", &location::source), json::member("at", &location::at)};
};

// The kit's location in the order of preference above. networkAllowed lets
// the IP lookup go out (through feed(), fresh for an hour; a stale saved
// answer is used too); the lookup's answer is not stored. Fails with "no
// location: allow location in the browser or set a home place".
Result<location> currentLocation(Kit& kit, std::stop_token stop, bool networkAllowed);

// GET: the location without network use, or null. Any other method: a
// browser report {lat, lon} (at most 4096 bytes), stored with source
// "browser" and the current time; 400 "need {lat, lon}" when it does not
// decode or lies outside the globe.
void handleLocation(Kit& kit, http::Request& r, http::ResponseWriter& w);

}  // namespace stash::field
