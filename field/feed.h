#pragma once
// The feed cache: every piece of online field data (air quality, alerts,
// earthquakes, space weather, place names, travel advisories, the IP
// location, the hub's catalogue) is fetched through feed(), which keeps the
// last good answer of each source in state/feeds/<name>.json, serves it while
// it is fresh, refetches it when it is old and the machine is online, and
// falls back to the saved copy, marked stale, when offline or when the
// source fails.

#include <chrono>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/http.h"
#include "core/base/json.h"
#include "core/kit.h"
#include "field/calendar.h"

namespace stash::field {

inline constexpr auto kFeedTimeout = std::chrono::seconds(15);
inline constexpr size_t kFeedBodyLimit = 32u << 20;

// What feed() gives back; it never fails.
struct feedResult {
  // The body, parsed (from the network or the cache); null when there is none.
  json::Node data;
  bool hasData = false;
  std::optional<Instant> fetchedAt;  // when the data was fetched; none without data
  long long age = 0;                 // whole seconds since then
  bool stale = false;                // not a fresh answer: offline, failed refetch or none
  std::string source;                // the URL of the data
  std::string error;                 // why no fresh answer was had; empty on success
};

// The data of cache entry name, fetched from url (GET, 15-second limit
// covering the body, cancelled by stop) when the saved copy is older than
// fresh and the machine is online. Sends the User-Agent of the kit and
// "Accept: application/json"; extra headers replace those of the same name.
// A body is good when the status is 200 and it is JSON (at most 32 MiB is
// read); only a good body replaces the saved copy, written by tmp file and
// rename so a crash never leaves half a file. Errors: "offline", the
// transport's message, or "<status line>: <first 200 bytes of the body>...".
// The feed lock guards the cache files only: fetches run in parallel, and
// two callers that miss at once both fetch (the later write wins).
feedResult feed(Kit& kit, std::stop_token stop, std::string_view name, const std::string& url,
                std::chrono::seconds fresh, const http::Headers& extra = {});

// The file-safe form of a cache name: anything but ASCII letters, digits,
// "_", "." and "-" becomes "_".
std::string safeFeedName(std::string_view name);

// The grid key of a coordinate, "%.2f_%.2f": 52.3702, 4.8952 → "52.37_4.90".
std::string cell(double lat, double lon);

// A JSON object under construction whose keys come out sorted.
using jsonMap = std::map<std::string, json::Json>;

// The head every feed object starts with: source, stale, and fetched_at with
// age_seconds when there is data, error when there was trouble.
jsonMap feedMeta(const feedResult& r);

// The cache file of a name: <root>/state/feeds/<safe name>.json.
std::string feedFile(const Kit& kit, std::string_view name);

}  // namespace stash::field
