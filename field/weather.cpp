/*
 * Answers forecast requests from a cache file on the drive and goes to the network only when the
 * saved entry for the place is missing or too old. A request passes from handleWeather to weather,
 * which settles the place, looks up its cell, and then either answers from the cache or fetches,
 * saves and answers. A failed fetch falls back to the saved entry and leaves the file as it was.
 * Two locks are involved: the weather lock spans a whole request, while the memo's own lock is
 * taken inside it for short moments and is not held during file reads or fetches.
 */
#include "field/weather.h"

#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "core/base/fs.h"
#include "core/base/httpc.h"
#include "core/base/strf.h"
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

// Held for the whole of each forecast request, the network fetch included.
std::mutex& weatherLock() {
  static std::mutex mu;
  return mu;
}

std::optional<Instant> fetchedAt(const weatherEntry& e) {
  Instant t;
  if (!parseRFC3339(e.fetched, t))
    return std::nullopt;
  return t;
}

// The caller passes the fetch time already parsed, so the age comes from at while the text in
// fetched goes out as stored. A null note leaves the key out altogether.
json::Json forecastObject(const weatherEntry& e, Instant at, bool stale, const char* note) {
  jsonMap o;
  o["lat"] = json::encode(e.lat);
  o["lon"] = json::encode(e.lon);
  o["fetched"] = e.fetched;
  o["age_seconds"] = duration_cast<seconds>(system_clock::now() - at).count();
  o["stale"] = stale;
  o["source"] = serviceHost(service::forecast);
  o["forecast"] = json::encode(e.data);
  if (note)
    o["note"] = note;
  return json::encode(o);
}

json::Json errorObject(const std::string& message) {
  return json::Json{{"error", message}};
}

using weatherCache = std::map<std::string, weatherEntry>;

// The parsed cache of the file as it was last read, with the identity of
// that file (inode, size, change times): a file that grows by a place per
// fetch would otherwise be parsed whole on every request. Any change to the
// file, by this process or another, changes its identity and is read afresh.
struct cacheMemo {
  std::mutex mu;
  std::string path;
  struct stat st {};
  // Null until the first successful read and again after each save; path and st mean something
  // only while this is set.
  std::shared_ptr<const weatherCache> cache;
};
cacheMemo& memo() {
  static cacheMemo m;
  return m;
}

// The change time is compared as well as the modification time, so a rewrite that keeps the size
// and puts the old modification time back still counts as a different file.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::string cacheFile(const Kit& kit) {
  return kit.root + "/state/weather.json";
}

weatherCache parseCache(const std::string& text) {
  auto cache = json::read<weatherCache>(text);
  if (!cache)
    return {};
  // Code further down dereferences fetchedAt without a check, which is valid only because entries
  // with an unreadable time are dropped here.
  std::erase_if(*cache, [](const auto& kv) { return !fetchedAt(kv.second); });
  return std::move(*cache);
}

// Returns an immutable snapshot. A caller's pointer keeps its map alive even when a save or
// another read replaces the memo in the meantime.
std::shared_ptr<const weatherCache> sharedCache(const Kit& kit) {
  const std::string path = cacheFile(kit);
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0)
    return std::make_shared<const weatherCache>();
  cacheMemo& m = memo();
  {
    std::lock_guard lock(m.mu);
    if (m.cache && m.path == path && sameFile(m.st, before))
      return m.cache;
  }
  auto text = fsx::readFile(path);
  auto cache = std::make_shared<const weatherCache>(text ? parseCache(*text) : weatherCache{});
  struct stat after {};
  // The text is remembered only if the file had the same identity before and after the read. If it
  // was replaced in between, this caller still gets what was read, but the memo would otherwise
  // pair old content with the new file's identity.
  if (::stat(path.c_str(), &after) == 0 && sameFile(before, after)) {
    std::lock_guard lock(m.mu);
    m.path = path;
    m.st = after;
    m.cache = cache;
  }
  return cache;
}

}  // namespace

std::string weatherKey(double lat, double lon) {
  return strf("%.2f,%.2f", lat, lon);
}

Result<std::string> fetchOpenMeteo(std::stop_token stop, httpc::Client& client, double lat,
                                   double lon) {
  httpc::Request req;
  req.url =
      serviceBase(service::forecast) + "/v1/forecast?" +
      formQuery({{"latitude", strf("%.4f", lat)},
                 {"longitude", strf("%.4f", lon)},
                 {"current",
                  "temperature_2m,relative_humidity_2m,apparent_temperature,precipitation,"
                  "weather_code,wind_speed_10m,wind_gusts_10m,wind_direction_10m"},
                 {"hourly",
                  "temperature_2m,precipitation_probability,precipitation,weather_code,"
                  "wind_speed_10m"},
                 {"daily",
                  "weather_code,temperature_2m_max,temperature_2m_min,precipitation_sum,"
                  "precipitation_probability_max,wind_speed_10m_max,wind_gusts_10m_max,sunrise,"
                  "sunset,uv_index_max"},
                 {"timezone", "auto"},
                 {"forecast_days", "7"}});
  req.headers.set("User-Agent", httpc::userAgent());
  req.deadline = httpc::Clock::now() + kForecastTimeout;
  req.stop = stop;
  auto resp = client.open(req);
  if (!resp)
    return fail(resp.error());
  // The body is read before the status is checked because the error message for a refused request
  // quotes it.
  auto body = (*resp)->readUpTo(kForecastBodyLimit);
  if (!body)
    return fail(body.error());
  if ((*resp)->status != 200)
    return fail(ErrorKind::other,
                strf("open-meteo: %s %s", (*resp)->statusLine().c_str(), trimSpace(*body).c_str()));
  // Parsing serves only as a check, and the text is returned as received. A login page sent with
  // status 200 fails here and so cannot replace a saved forecast.
  if (!json::parse(*body))
    return fail(ErrorKind::badInput, "open-meteo: invalid JSON");
  return std::move(*body);
}

std::map<std::string, weatherEntry> loadWeatherCache(Kit& kit) {
  return *sharedCache(kit);
}

void saveWeatherCache(Kit& kit, const std::map<std::string, weatherEntry>& cache) {
  (void)fsx::writeFileAtomic(cacheFile(kit), json::dumpIndented(json::encode(cache), 1), 0644);
  // Drives with coarse file times could hide the change from the memo.
  std::lock_guard lock(memo().mu);
  // Without a cache pointer the next sharedCache call has to read the file again, whatever its
  // times say.
  memo().cache.reset();
}

forecastAnswer weather(Kit& kit, std::stop_token stop, bool given, double lat, double lon) {
  // Taken before the cache is read: a request that waited here then sees the entry its predecessor
  // saved.
  std::lock_guard lock(weatherLock());
  // saved must outlive entry and it, which point into its map and are used until after the fetch.
  std::shared_ptr<const weatherCache> saved = sharedCache(kit);
  const weatherCache& cache = *saved;
  if (!given) {
    Config cfg = loadConfig(kit);
    if (cfg.home) {
      lat = cfg.home->lat;
      lon = cfg.home->lon;
    } else {
      const weatherEntry* latest = nullptr;
      for (const auto& [k, e] : cache)
        if (!latest || *fetchedAt(e) > *fetchedAt(*latest))
          latest = &e;
      if (!latest)
        return {400, errorObject("give lat and lon (or set a home place in settings)")};
      lat = latest->lat;
      lon = latest->lon;
    }
  }
  // Two decimals decide the cell: 52.3702,4.8952 and 52.3741,4.8998 both give "52.37,4.90". The
  // request itself uses the unrounded place with four decimals.
  const std::string key = weatherKey(lat, lon);
  auto it = cache.find(key);
  const weatherEntry* entry = it == cache.end() ? nullptr : &it->second;
  // This comes before the online check, so a forecast under 30 minutes old is answered as not
  // stale even when offline. The answer carries the coordinates of the original fetch, not those
  // just asked for.
  if (entry && system_clock::now() - *fetchedAt(*entry) < kForecastFresh)
    return {200, forecastObject(*entry, *fetchedAt(*entry), false, nullptr)};
  if (!online(kit)) {
    if (entry)
      return {200, forecastObject(*entry, *fetchedAt(*entry), true,
                                  "offline: showing the last forecast saved on this drive")};
    json::Json e = errorObject("offline and no saved forecast for this place");
    e["lat"] = json::encode(lat);
    e["lon"] = json::encode(lon);
    return {503, e};
  }
  auto body = fetchOpenMeteo(stop, *kit.httpc, lat, lon);
  if (!body) {
    if (!entry)
      return {502, errorObject(body.error().message)};
    std::string note =
        "could not reach Open-Meteo (" + body.error().message + "): showing the saved forecast";
    return {200, forecastObject(*entry, *fetchedAt(*entry), true, note.c_str())};
  }
  // One reading of the clock serves both the saved entry and the answer.
  Instant now = system_clock::now();
  weatherEntry fresh{lat, lon, formatInstant(now), {}};
  if (auto parsed = json::parse(*body))
    fresh.data = json::Raw{parsed->toJson()};
  // The snapshot is shared and const, so the new entry goes into a copy. It replaces whatever the
  // cell held, coordinates included.
  weatherCache updated = cache;
  updated[key] = fresh;
  saveWeatherCache(kit, updated);
  return {200, forecastObject(fresh, now, false, nullptr)};
}

void handleWeather(Kit& kit, http::Request& r, http::ResponseWriter& w) {
  double lat = 0, lon = 0;
  // Both values must parse. With lat=3 alone, given is false and weather ignores the 3 in favour
  // of the home or latest place.
  bool given = parseNumber(r.query("lat"), lat) && parseNumber(r.query("lon"), lon);
  // The limits themselves are allowed. NaN would slip through these comparisons, but parseNumber
  // has already refused it.
  if (given && (lat < -90 || lat > 90 || lon < -180 || lon > 180)) {
    httpError(w, 400, "lat/lon out of range");
    return;
  }
  forecastAnswer a = weather(kit, r.stop, given, lat, lon);
  writeJSON(w, a.status, a.value);
}

}  // namespace stash::field
