/*
 * Turns a sync context into suggestions of items to add: map extracts around the current place,
 * reading and translation packs for the country, and library items that fit active alerts.
 * localRules first loads the ids the kit already has into a proposals object, then passes it
 * through mapRule and alertRule, so catalogue items are not offered twice. The catalogue comes
 * from the hub's feed and is empty when it can't be had; map extracts are built without it and are
 * still proposed.
 */
#include "sync/rules.h"

#include <cmath>
#include <cstdlib>
#include <set>

#include "core/base/strf.h"
#include "field/feed.h"
#include "sync/hub_sync.h"

namespace stash {

namespace {

struct catalogue {
  std::map<std::string, Item> items;
  json::Raw regionSources;  // read and not used
  static constexpr auto members =
      std::tuple{json::member("items", &catalogue::items),
                 json::member("region_sources", &catalogue::regionSources)};
};

// A development override of a source's folder, or the public one.
std::string sourceBase(const char* variable, const char* fallback) {
  const char* v = std::getenv(variable);
  std::string base = v && *v ? v : fallback;
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base;
}

double round3(double v) {
  return std::round(v * 1000) / 1000;
}

// The words looked for in library items while an alert is active: the first
// row whose alert words the lower-cased alert text contains.
std::vector<std::string> alertKeywords(const std::string& alert) {
  struct row {
    std::vector<std::string> alertWords, keywords;
  };
  // Row order decides when several match: "tropical storm with flooding" stops at the flood row
  // and gives "flood" and "water". Words must be lower case, as the text is lowered before the
  // search.
  static const std::vector<row> table{
      {{"flood"}, {"flood", "water"}},
      {{"fire", "red flag"}, {"fire", "burn"}},
      {{"hurricane", "tropical", "storm"}, {"storm", "hurricane", "disaster"}},
      {{"heat"}, {"heat", "first aid"}},
      {{"winter", "blizzard", "freeze"}, {"winter", "cold", "survival"}},
  };
  const std::string text = toLower(alert);
  for (const auto& r : table) {
    for (const auto& w : r.alertWords) {
      if (text.find(w) != std::string::npos)
        return r.keywords;
    }
  }
  return {};
}

// Proposals are made in order, each id at most once.
struct proposals {
  // Ids in the kit and those already proposed. add does not touch it, so addFrom and alertRule
  // insert the id themselves.
  std::set<std::string> have;
  std::vector<suggestion> out;

  void add(Item item, std::string reason) { out.push_back({std::move(item), std::move(reason)}); }
  // A catalogue item not in the kit yet; false when there is none.
  bool addFrom(const std::map<std::string, Item>& cat, const std::string& id, std::string reason) {
    auto it = cat.find(id);
    if (it == cat.end() || have.count(id))
      return false;
    have.insert(id);
    add(withId(it->first, it->second), std::move(reason));
    return true;
  }
  // The catalogue's key names the item when the item does not name itself.
  static Item withId(const std::string& key, Item item) {
    if (item.id.empty())
      item.id = key;
    return item;
  }
};

// Needs ctx.location to be set, which localRules checks before calling.
void mapRule(const syncContext& ctx, const std::map<std::string, Item>& cat, proposals& p) {
  const field::location& loc = *ctx.location;
  const double d = ctx.distanceToMapsKm;
  // A distance of 0 or a non-finite one means there is no map to measure from; 182.4 gives "you're
  // 182 km outside your maps".
  std::string reason = d == 0 || !std::isfinite(d) ? "this kit has no map of where you are"
                                                   : strf("you're %.0f km outside your maps", d);
  const std::string label = placeLabel(ctx);
  p.add(mapExtract(loc.lat, loc.lon, label, false), reason);
  p.add(mapExtract(loc.lat, loc.lon, label, true),
        reason + " (terrain for hillshade and elevation)");

  if (ctx.countryCode.empty())
    return;
  const std::string& country = ctx.country;
  p.addFrom(cat, "world-factbook",
            "you're in " + country + "; the Factbook has its country profile");
  p.addFrom(cat, "wikivoyage_en_all_nopic", "travel guide for " + country);
  for (const auto& lang : ctx.languages) {
    // The packs translate to and from English, so English needs none. "nl" asks for
    // translate-en-nl and translate-nl-en, and either is skipped if the catalogue lacks it.
    if (lang == "en")
      continue;
    const std::string reason = "people in " + country + " speak " + lang;
    p.addFrom(cat, "translate-en-" + lang, reason);
    p.addFrom(cat, "translate-" + lang + "-en", reason);
  }
}

void alertRule(const syncContext& ctx, const std::map<std::string, Item>& cat, proposals& p) {
  for (const auto& alert : ctx.alerts) {
    const std::vector<std::string> words = alertKeywords(alert);
    if (words.empty())
      continue;
    for (const auto& [id, item] : cat) {
      // An item of exactly kAlertZimMaxMb still passes. The id check also keeps a second alert
      // from repeating an item, so the first matching alert supplies the reason.
      if (p.have.count(id) || item.kind != "zim" || item.sizeMb > kAlertZimMaxMb)
        continue;
      const std::string text = toLower(item.title + " " + id);
      for (const auto& w : words) {
        if (text.find(w) != std::string::npos) {
          p.have.insert(id);
          p.add(proposals::withId(id, item), "active alert: " + alert);
          // One matching word is enough; going on could add the same item twice.
          break;
        }
      }
    }
  }
}

}  // namespace

std::string protomapsDailySource() {
  // "{latest}" stays in the string as a placeholder; nothing here fills it in.
  return sourceBase("STASHD_PROTOMAPS_DAILY_BASE", "https://build.protomaps.com") +
         "/{latest}.pmtiles";
}

std::string mapterhornSource() {
  return sourceBase("STASHD_MAPTERHORN_BASE", "https://download.mapterhorn.com") +
         "/planet.pmtiles";
}

std::string placeLabel(const syncContext& ctx) {
  const field::location& loc = *ctx.location;
  if (ctx.country.empty())
    return strf("%.2f, %.2f", loc.lat, loc.lon);
  return strf("%.2f, %.2f (%s)", loc.lat, loc.lon, ctx.country.c_str());
}

Item mapExtract(double lat, double lon, const std::string& label, bool terrain) {
  struct shape {
    const char* layer;
    const char* title;
    int maxzoom;
    double sizeMb;
    const char* license;
  };
  static constexpr shape kBasemap{"basemap", "Map around ", 15, 60,
                                  "ODbL (OpenStreetMap) via Protomaps"};
  static constexpr shape kTerrain{"terrain", "Terrain around ", 12, 80, "Mapterhorn"};
  const shape& k = terrain ? kTerrain : kBasemap;
  const double dLat = 50.0 / 111;
  // A degree of longitude shrinks with the cosine of the latitude, so the box is widened to keep
  // about 50 km each way. At 52.37, 4.9 it is 4.162, 51.920, 5.638, 52.820. The floor of 0.1 stops
  // the division from blowing up near the poles and limits dLon to about 4.5 degrees.
  const double dLon = 50 / (111 * std::max(0.1, std::cos(lat * M_PI / 180)));
  Item it;
  // Two decimals make the id, such as here-52.37_4.90-basemap, so positions that round alike share
  // one id and one dest.
  it.id = strf("here-%.2f_%.2f-%s", lat, lon, k.layer);
  it.kind = "extract";
  it.layer = k.layer;
  it.title = k.title + label;
  it.source = {terrain ? mapterhornSource() : protomapsDailySource()};
  it.dest = "maps/" + it.id + ".pmtiles";
  // West, south, east, north.
  it.bbox = {round3(lon - dLon), round3(lat - dLat), round3(lon + dLon), round3(lat + dLat)};
  it.minzoom = 0;
  it.maxzoom = k.maxzoom;
  it.sizeMb = k.sizeMb;
  it.license = k.license;
  return it;
}

std::map<std::string, Item> loadCatalog(Kit& kit, std::stop_token stop) {
  const std::string hub = syncConfOf(loadManifestOrEmpty(kit)).hub;
  field::feedResult r = field::feed(kit, stop, "catalog", hub + "/catalog", kCatalogFresh);
  catalogue c;
  // A failed decode drops the whole catalogue, including entries already read, and the caller gets
  // an empty map instead of an error.
  if (!r.hasData || !json::decode(r.data, c))
    return {};
  return std::move(c.items);
}

std::vector<suggestion> localRules(const syncContext& ctx,
                                   const std::map<std::string, Item>& catalogue) {
  proposals p;
  // Must come before the rules, which look only at have to know what the kit holds.
  p.have.insert(ctx.haveItems.begin(), ctx.haveItems.end());
  if (ctx.location && ctx.outsideMaps)
    mapRule(ctx, catalogue, p);
  // Alerts are matched even without a location or when the place is inside the maps.
  alertRule(ctx, catalogue, p);
  return std::move(p.out);
}

std::vector<suggestion> localRules(Kit& kit, std::stop_token stop, const syncContext& ctx) {
  return localRules(ctx, loadCatalog(kit, stop));
}

}  // namespace stash
