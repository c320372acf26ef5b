#pragma once
// The situation brief: what is going on around one place right now, in one
// object: its name, whether the machine is online, the forecast, air
// quality, alerts, nearby earthquakes, space weather, the travel advisory
// and the almanac of the day. Offline it answers from the saved copies, each
// marked with its age.

#include <stop_token>
#include <string_view>

#include "core/base/http.h"
#include "core/base/json.h"
#include "core/kit.h"

namespace stash::field {

inline constexpr double kQuakeRadiusKm = 500;

// The brief object (keys sorted): lat, lon, place, online, generated,
// weather (with "status" when it is not 200), air_quality, alerts, quakes,
// space_weather, travel_advisory and almanac (with climate). Never fails.
// The place is named first; then the six online parts are gathered on
// threads of their own, all on stop (a client that leaves cancels them),
// each bounded by its own time limit (15 seconds per feed, the forecast's
// own limits); then the almanac and its climate normals (30 seconds at most
// when the place was never seen online). tzo as for the almanac.
json::Json brief(Kit& kit, std::stop_token stop, int tzo, double lat, double lon);

// The decimal integer at the start of text (leading blanks and a sign
// allowed, the rest ignored); 0 when there is none or it is no real zone.
int tzoPrefix(std::string_view text);

// /api/brief?lat=&lon=&tzo= (any method): 400 without a place, else 200.
void handleBrief(Kit& kit, http::Request& r, http::ResponseWriter& w);

}  // namespace stash::field
