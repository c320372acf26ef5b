#pragma once
// The almanac: what the sky does at one place on one calendar day, computed
// offline (sun events, moon phase and rise and set, the next new and full
// moon, the year's equinoxes and solstices, meteor showers), with the
// place's climate normals attached on request.

#include <optional>
#include <stop_token>
#include <string_view>

#include "core/base/http.h"
#include "core/base/json.h"
#include "core/kit.h"
#include "field/calendar.h"

namespace stash::field {

// Time-zone offsets are minutes as a browser reports them: positive west of
// Greenwich, so UTC+2 is -120. Offsets of more than a day either way are not
// real zones and count as 0.
inline constexpr long long kMaxTzo = 24 * 60;
int boundedTzo(long long tzo);

struct latLon {
  double lat = 0, lon = 0;
};

// The almanac object of the calendar day of d (read in d's own zone) at a
// place, its times worked out for the day in the zone of tzo. Never fails:
// with withClimate, the climate normals go under "climate", or the reason
// they cannot be had under "climate_error" (the only part that may use the
// network; stop cancels it).
json::Json almanac(Kit& kit, std::stop_token stop, const dateInstant& d, int tzo, bool withClimate,
                   double lat, double lon);

// The place of a request: its lat and lon query values when both are numbers
// on the globe, else the home place of the settings, else none.
std::optional<latLon> coords(Kit& kit, const http::Request& r);

// /api/almanac?lat=&lon=&date=YYYY-MM-DD&tzo=&climate=0 (any method).
// 400 without a place, or for a date that does not read or lies outside the
// years the almanac covers.
void handleAlmanac(Kit& kit, http::Request& r, http::ResponseWriter& w);

}  // namespace stash::field
