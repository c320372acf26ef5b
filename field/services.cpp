/*
 * Maps each outside service to its base URL, which an environment variable can replace, and helps
 * build request URLs and read numbers. The variable is looked up on each call, so a change takes
 * effect at once, and serviceHost follows it because it starts from serviceBase.
 */
#include "field/services.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/base/http.h"

namespace stash::field {

namespace {

struct serviceRow {
  service id;
  const char* name;  // the variable's suffix
  const char* base;  // the public service
};

constexpr serviceRow kServices[] = {
    {service::forecast, "FORECAST", "https://api.open-meteo.com"},
    {service::airQuality, "AIR_QUALITY", "https://air-quality-api.open-meteo.com"},
    {service::climate, "CLIMATE", "https://climate-api.open-meteo.com"},
    {service::nws, "NWS", "https://api.weather.gov"},
    {service::usgs, "USGS", "https://earthquake.usgs.gov"},
    {service::swpc, "SWPC", "https://services.swpc.noaa.gov"},
    {service::geocode, "GEOCODE", "https://api.bigdatacloud.net"},
    {service::travel, "TRAVEL", "https://cadataapi.state.gov"},
    {service::geojs, "GEOJS", "https://get.geojs.io"},
};

// An id without a row gets the first one, so a new service needs its own row here or it would use
// the forecast's address and variable.
const serviceRow& row(service s) {
  for (const auto& r : kServices)
    if (r.id == s)
      return r;
  return kServices[0];
}

}  // namespace

std::string serviceVariable(service s) {
  return std::string("STASHD_FEED_BASE_") + row(s).name;
}

std::string serviceBase(service s) {
  const char* env = std::getenv(serviceVariable(s).c_str());
  // A variable that is set but empty counts as unset.
  std::string base = env && *env ? env : row(s).base;
  // Callers append paths that begin with a slash, so a trailing one would be doubled.
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base;
}

std::string serviceHost(service s) {
  std::string base = serviceBase(s);
  // With "https" the mark is at index 5 and the host starts at 8. Without a scheme it starts at 0.
  size_t start = base.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = base.find_first_of("/?#", start);
  std::string hostPort = base.substr(start, end == std::string::npos ? end : end - start);
  std::string host, port;
  if (!http::splitHostPort(hostPort, host, port))
    return hostPort;
  return host;
}

// The map sorts by key, so the same values give the same text in whatever order they are listed:
// b=2 and a=1 become "a=1&b=2".
std::string formQuery(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty())
      out += '&';
    out += http::percentEncodeQuery(k) + "=" + http::percentEncodeQuery(v);
  }
  return out;
}

// The whole text must be one finite number: "+5" gives 5, while "", "+-5", "5x" and "inf" fail. On
// failure out is left untouched.
bool parseNumber(std::string_view text, double& out) {
  // from_chars takes no "+" sign; one may lead the digits.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-')
      return false;
  }
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v))
    return false;
  out = v;
  return true;
}

}  // namespace stash::field
