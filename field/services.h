#pragma once
// The outside services the field data comes from: one base URL each, the
// public service by default. For development and tests only, the variable
// STASHD_FEED_BASE_<NAME> (NAME as in the table of services.cpp, for example
// STASHD_FEED_BASE_FORECAST=http://127.0.0.1:8080) replaces a base URL;
// nothing else differs between a test and the product.

#include <map>
#include <string>
#include <string_view>

namespace stash::field {

enum class service {
  forecast,    // Open-Meteo forecast API
  airQuality,  // Open-Meteo air-quality API
  climate,     // Open-Meteo climate API
  nws,         // National Weather Service API
  usgs,        // USGS earthquake feeds
  swpc,        // NOAA Space Weather Prediction Center products
  geocode,     // BigDataCloud reverse geocoding
  travel,      // U.S. State Department travel advisories
  geojs,       // GeoJS IP location
};

// The service's base URL without a trailing "/": the override from the
// environment when set, else the public service.
std::string serviceBase(service s);
// The host name of the base URL ("api.open-meteo.com").
std::string serviceHost(service s);
// The name of the environment variable that overrides the base URL.
std::string serviceVariable(service s);

// "a=1&b=x%2Cy": keys in sorted order, values form-encoded.
std::string formQuery(const std::map<std::string, std::string>& values);

// A whole decimal number ("+1.5", "-33.8688", "1e3"), finite; false on
// anything else, including "NaN" and "Inf".
bool parseNumber(std::string_view text, double& out);

}  // namespace stash::field
