#pragma once
// The online feeds of the field data, each on top of the feed cache. Every
// operation returns a JSON object (keys sorted) and never fails: trouble is
// reported inside it by the feedMeta head (stale, error) and, where the data
// is missing or does not decode, by an object with the head alone (and its
// empty list where it has one).

#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/kit.h"

namespace stash::field {

// Great-circle distance in km on a sphere of radius 6371 km.
double haversineKm(double lat1, double lon1, double lat2, double lon2);

// Current air quality ("current" and its "units") of the Open-Meteo
// air-quality API; fresh for an hour, cached per 0.01-degree cell.
json::Json airQuality(Kit& kit, std::stop_token stop, double lat, double lon);

// Active National Weather Service alerts at a point ("alerts": event,
// headline, severity, urgency, area, effective, expires, instruction,
// description); fresh for 10 minutes. A country code other than "" or "US"
// gets a note and an empty list without any request.
json::Json nwsAlerts(Kit& kit, std::stop_token stop, std::string_view countryCode, double lat,
                     double lon);

// The past day's earthquakes of magnitude 2.5 and more within radiusKm,
// nearest first ("quakes", "radius_km"); fresh for 15 minutes, one cache for
// every place.
json::Json quakes(Kit& kit, std::stop_token stop, double lat, double lon, double radiusKm);

// The latest planetary K index ("kp", "time") and, for a numeric kp, its
// effect on HF radio ("radio"); fresh for an hour.
json::Json kpIndex(Kit& kit, std::stop_token stop);

// The name of the place at a coordinate: country, country_code, region and
// locality; an empty object when it cannot be named. No feedMeta head.
// Fresh for a year, cached per 0.01-degree cell.
json::Json place(Kit& kit, std::stop_token stop, double lat, double lon);

// The U.S. State Department's travel advisory for a country: title, link,
// updated, level (text) and summary, or "none" when no advisory matches;
// fresh for 12 hours. An empty name gets the head and note only.
json::Json travelAdvisory(Kit& kit, std::stop_token stop, std::string_view countryName);

// Country names and the other names the State Department lists them under.
const std::vector<std::pair<std::string, std::vector<std::string>>>& countryAliases();

}  // namespace stash::field
