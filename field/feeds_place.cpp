// What a place is called, and the travel advisory for its country.

#include <re2/re2.h>

#include "core/base/strf.h"
#include "field/feed.h"
#include "field/feeds.h"
#include "field/services.h"
#include "library/html_text.h"
#include "library/unicode_text.h"

namespace stash::field {

namespace {

using namespace std::chrono_literals;

// Counted in bytes of the plain text, after the HTML is gone, so markup does not use it up.
constexpr size_t kSummaryLimit = 1500;

// A member missing from the answer leaves its string empty, which place() relies on when it turns
// from city to locality.
struct geocodeAnswer {
  std::string countryName, countryCode, principalSubdivision, city, locality;
  static constexpr auto members =
      std::tuple{json::member("countryName", &geocodeAnswer::countryName),
                 json::member("countryCode", &geocodeAnswer::countryCode),
                 json::member("principalSubdivision", &geocodeAnswer::principalSubdivision),
                 json::member("city", &geocodeAnswer::city),
                 json::member("locality", &geocodeAnswer::locality)};
};

struct advisory {
  std::string title, link, summary, published, updated;
  static constexpr auto members = std::tuple{
      json::member("Title", &advisory::title), json::member("Link", &advisory::link),
      json::member("Summary", &advisory::summary), json::member("Published", &advisory::published),
      json::member("Updated", &advisory::updated)};
};

// Case-insensitive as far as simple lower-case mappings go ("TÜRKIYE").
bool sameName(std::string_view a, std::string_view b) {
  return lowerUnicode(a) == lowerUnicode(b);
}

// Whether an advisory's country part ("The Bahamas", "Turkey") names one of
// the candidates.
bool namesOneOf(std::string_view name, const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (sameName(name, c))
      return true;
    // The four characters of "The " are dropped from the advisory's side only: "The Bahamas"
    // matches the candidate "Bahamas".
    if (startsWith(name, "The ") && sameName(name.substr(4), c))
      return true;
  }
  return false;
}

}  // namespace

// travelAdvisory() compares the first name of a row byte for byte, so it must be spelled as
// callers pass it, "(the)" and accents included. The table is built on the first call.
const std::vector<std::pair<std::string, std::vector<std::string>>>& countryAliases() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"United States of America", {"United States"}},
      {"Russian Federation", {"Russia"}},
      {"Myanmar", {"Burma"}},
      {"Korea (the Republic of)", {"South Korea"}},
      {"Viet Nam", {"Vietnam"}},
      {"United Kingdom of Great Britain and Northern Ireland (the)", {"United Kingdom"}},
      {"Côte d'Ivoire", {"Cote d'Ivoire"}},
      {"Türkiye", {"Turkey", "Türkiye"}},
      {"Czechia", {"Czech Republic", "Czechia"}},
  };
  return table;
}

json::Json place(Kit& kit, std::stop_token stop, double lat, double lon) {
  // Rounded to two decimals like the cell in the cache name, so every point of a cell asks the
  // same URL and the saved answer does not depend on which point came first.
  std::string url = serviceBase(service::geocode) + "/data/reverse-geocode-client?" +
                    formQuery({{"latitude", strf("%.2f", lat)},
                               {"longitude", strf("%.2f", lon)},
                               {"localityLanguage", "en"}});
  feedResult r = feed(kit, stop, "place_" + cell(lat, lon), url, 365 * 24h);
  geocodeAnswer g;
  // An answer for the open sea may carry a locality but an empty country code; it ends here too.
  if (!r.hasData || !json::decode(r.data, g) || g.countryCode.empty())
    return json::Json::object();
  jsonMap out;
  out["country"] = g.countryName;
  out["country_code"] = g.countryCode;
  out["region"] = g.principalSubdivision;
  // With both empty the key is left out, while an empty region is still written.
  if (!g.city.empty())
    out["locality"] = g.city;
  else if (!g.locality.empty())
    out["locality"] = g.locality;
  return json::encode(out);
}

json::Json travelAdvisory(Kit& kit, std::stop_token stop, std::string_view countryName) {
  std::string url = serviceBase(service::travel) + "/api/TravelAdvisories";
  feedResult r = feed(kit, stop, "state_travel_advisories", url, 12h);
  jsonMap out = feedMeta(r);
  out["note"] = "U.S. State Department advisories, written for U.S. citizens";
  std::vector<advisory> list;
  // Comes after the fetch, so even an empty name gets a true head. A list that does not decode
  // leaves here without "none", as nothing was searched.
  if (countryName.empty() || !r.hasData || !json::decode(r.data, list))
    return json::encode(out);
  // "Türkiye" is tried as given and then under its row's names, among them "Turkey".
  std::vector<std::string> candidates{std::string(countryName)};
  for (const auto& [name, others] : countryAliases())
    if (name == countryName)
      candidates.insert(candidates.end(), others.begin(), others.end());
  static const re2::RE2 kLevel(R"(Level (\d))");
  for (const auto& a : list) {
    std::string_view title = a.title;
    size_t dash = title.find(" - ");
    // "Turkey - Level 2: ..." has its dash at 6 and gives "Turkey". Without a dash, find() returns
    // npos and the whole title is the name.
    std::string name = trimSpace(title.substr(0, dash));
    if (!namesOneOf(name, candidates))
      continue;
    out["title"] = a.title;
    out["link"] = a.link;
    out["updated"] = a.updated;
    std::string level;
    // Captures the digit as text, so level is "2" and not a number; a title without one leaves the
    // key out.
    if (re2::RE2::PartialMatch(a.title, kLevel, &level))
      out["level"] = level;
    std::string text = htmlToText(a.summary).text;
    std::string summary(cutUtf8(text, kSummaryLimit));
    if (summary.size() < text.size())
      summary += "...";
    out["summary"] = summary;
    return json::encode(out);
  }
  out["none"] = "no advisory found for " + std::string(countryName);
  return json::encode(out);
}

}  // namespace stash::field
