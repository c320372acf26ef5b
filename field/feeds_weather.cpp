// Air quality and official alerts: the two feeds about the air and weather
// at one point.

#include "core/base/strf.h"
#include "field/feed.h"
#include "field/feeds.h"
#include "field/services.h"

namespace stash::field {

namespace {

using namespace std::chrono_literals;

// Limit handed to cutUtf8 for the description of each alert. The three dots that mark a cut come
// on top of it, so a shortened text may run slightly past 1200.
constexpr size_t kDescriptionLimit = 1200;

// Both parts are optional so that airQuality can judge them apart: without current the answer is
// not used, while missing units become null. They stay raw JSON, so the readings pass through
// without being named here.
struct airAnswer {
  std::optional<json::Json> current, currentUnits;
  static constexpr auto members =
      std::tuple{json::member("current", &airAnswer::current),
                 json::member("current_units", &airAnswer::currentUnits)};
};

// The keys are the service's own spelling. Times stay the text that was sent; nothing here parses
// them.
struct alertProps {
  std::string event, headline, severity, urgency, areaDesc, effective, expires, instruction,
      description;
  static constexpr auto members = std::tuple{json::member("event", &alertProps::event),
                                             json::member("headline", &alertProps::headline),
                                             json::member("severity", &alertProps::severity),
                                             json::member("urgency", &alertProps::urgency),
                                             json::member("areaDesc", &alertProps::areaDesc),
                                             json::member("effective", &alertProps::effective),
                                             json::member("expires", &alertProps::expires),
                                             json::member("instruction", &alertProps::instruction),
                                             json::member("description", &alertProps::description)};
};
// Mirrors the nesting of the GeoJSON answer, where the fields of an alert sit in
// features[i].properties.
struct alertFeature {
  alertProps properties;
  static constexpr auto members = std::tuple{json::member("properties", &alertFeature::properties)};
};
struct alertCollection {
  std::vector<alertFeature> features;
  static constexpr auto members = std::tuple{json::member("features", &alertCollection::features)};
};

// One alert as the brief shows it.
struct alert {
  // The order matters: nwsAlerts fills these by position, and as all are strings, two swapped
  // fields would still compile and come out under the wrong keys.
  std::string event, headline, severity, urgency, area, effective, expires, instruction,
      description;
  static constexpr auto members = std::tuple{json::member("event", &alert::event),
                                             json::member("headline", &alert::headline),
                                             json::member("severity", &alert::severity),
                                             json::member("urgency", &alert::urgency),
                                             json::member("area", &alert::area),
                                             json::member("effective", &alert::effective),
                                             json::member("expires", &alert::expires),
                                             json::member("instruction", &alert::instruction),
                                             json::member("description", &alert::description)};
};

}  // namespace

// Starts from what feedMeta says about the fetch and adds "current" and "units" together, or
// neither when there is no usable data. A caller therefore has to check that "current" is there.
json::Json airQuality(Kit& kit, std::stop_token stop, double lat, double lon) {
  std::string url = serviceBase(service::airQuality) + "/v1/air-quality?" +
                    formQuery({{"latitude", strf("%.3f", lat)},
                               {"longitude", strf("%.3f", lon)},
                               {"current", "us_aqi,european_aqi,pm2_5,pm10,ozone,uv_index"},
                               {"hourly", "us_aqi,pm2_5"},
                               {"forecast_days", "2"},
                               {"timezone", "auto"}});
  // The prefix keeps this answer apart from the alerts saved for the same cell, which use "nws_".
  feedResult r = feed(kit, stop, "airquality_" + cell(lat, lon), url, 1h);
  jsonMap out = feedMeta(r);
  airAnswer a;
  // A missing value passes, one of another JSON type does not. For current the presence test comes
  // first, so it has to be an object; units may also be absent.
  auto objectOrNone = [](const std::optional<json::Json>& v) { return !v || v->is_object(); };
  if (r.hasData && json::decode(r.data, a) && a.current && objectOrNone(a.current) &&
      objectOrNone(a.currentUnits)) {
    out["current"] = *a.current;
    out["units"] = a.currentUnits ? *a.currentUnits : json::Json(nullptr);
  }
  return json::encode(out);
}

// An empty countryCode counts as unknown and the service is still asked. Only a known code other
// than "US" skips the request.
json::Json nwsAlerts(Kit& kit, std::stop_token stop, std::string_view countryCode, double lat,
                     double lon) {
  if (!countryCode.empty() && countryCode != "US") {
    jsonMap out;
    // No feed ran on this path, so there is no feedResult to describe and the source is set by
    // hand. The empty array keeps "alerts" the same type as in a real answer.
    out["source"] = serviceHost(service::nws);
    out["alerts"] = json::Json::array();
    out["note"] = "NWS alerts cover the United States only";
    return json::encode(out);
  }
  // The point goes out with four decimals: 61.21806 is sent as 61.2181.
  std::string url =
      serviceBase(service::nws) + "/alerts/active?point=" + strf("%.4f,%.4f", lat, lon);
  http::Headers extra;
  extra.set("Accept", "application/geo+json");
  // Alerts count as fresh for ten minutes, against an hour for air quality.
  feedResult r = feed(kit, stop, "nws_" + cell(lat, lon), url, 10min, extra);
  jsonMap out = feedMeta(r);
  // Created before the decode so that "alerts" is an array even when no data came or it did not
  // fit the types above.
  json::Json list = json::Json::array();
  alertCollection c;
  if (r.hasData && json::decode(r.data, c)) {
    for (const auto& f : c.features) {
      const alertProps& p = f.properties;
      alert a{p.event,   p.headline,    p.severity,
              p.urgency, p.areaDesc,    p.effective,
              p.expires, p.instruction, std::string(cutUtf8(p.description, kDescriptionLimit))};
      // The sizes differ only if the cut removed something, so a description kept whole gets no
      // dots.
      if (a.description.size() < p.description.size())
        a.description += "...";
      list.push_back(json::encode(a));
    }
  }
  out["alerts"] = std::move(list);
  return json::encode(out);
}

}  // namespace stash::field
