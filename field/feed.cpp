/*
 * Answers a request for online data from a cache file when the saved copy is young enough, and
 * over HTTP otherwise. feed() reads the saved entry first and then tries, in this order, the fresh
 * copy, the offline check and the fetch. Without a good new body it ends in fallback(), which
 * hands out the old entry together with the reason; a good body goes through saveEntry() to disk.
 * Calls share the cache files, whose lock is held for a single read or write and not across a
 * fetch.
 */
#include "field/feed.h"

#include <mutex>

#include "core/base/fs.h"
#include "core/base/httpc.h"
#include "core/base/strf.h"
#include "core/base/timefmt.h"
#include "core/online.h"

namespace stash::field {

namespace {

using namespace std::chrono;

constexpr size_t kErrorBodyShown = 200;

// Guards every read and write of a cache file in state/feeds.
std::mutex& feedLock() {
  static std::mutex mu;
  return mu;
}

struct feedEntry {
  Instant fetchedAt;
  std::string source;
  json::Node data;
};

// The saved entry, or none when the file is missing or does not decode.
std::optional<feedEntry> readEntry(const std::string& path) {
  Result<std::string> text;
  {
    // The inner scope drops the lock before parsing, so a large body does not hold up other feeds.
    std::lock_guard lock(feedLock());
    text = fsx::readFile(path);
  }
  if (!text)
    return std::nullopt;
  auto root = json::parse(*text);
  if (!root || !root->isObject())
    return std::nullopt;
  feedEntry e;
  // Both flags must hold at the end: an entry without a readable time or with null data counts as
  // not saved.
  bool haveTime = false, haveData = false;
  for (auto& [k, v] : root->members) {
    if (equalFold(k, "fetched_at")) {
      haveTime = v.isString() && parseRFC3339(v.text, e.fetchedAt);
    } else if (equalFold(k, "source")) {
      e.source = v.isString() ? v.text : "";
    } else if (equalFold(k, "data")) {
      // The null test has to come before the move, which empties v.
      haveData = !v.isNull();
      e.data = std::move(v);
    }
  }
  if (!haveTime || !haveData)
    return std::nullopt;
  return e;
}

// The saved entry as the answer, or no data, when no fresh answer was had.
feedResult fallback(std::optional<feedEntry> cached, const std::string& url, std::string error) {
  feedResult r;
  r.stale = true;
  r.error = std::move(error);
  r.source = url;
  if (cached) {
    r.hasData = true;
    r.data = std::move(cached->data);
    r.fetchedAt = cached->fetchedAt;
    // The cast drops the fraction: a copy 10.9 s old has age 10.
    r.age = duration_cast<seconds>(system_clock::now() - cached->fetchedAt).count();
    r.source = cached->source;
  }
  return r;
}

void saveEntry(const std::string& path, Instant at, const std::string& url,
               const std::string& body) {
  // The body was checked to be JSON, so it goes in as it came.
  std::string text = "{\n  \"fetched_at\": " + json::dumpIndented(json::Json(formatInstant(at))) +
                     ",\n  \"source\": " + json::dumpIndented(json::Json(url)) +
                     ",\n  \"data\": " + body + "\n}\n";
  std::lock_guard lock(feedLock());
  (void)fsx::writeFileAtomic(path, text, 0644);
}

}  // namespace

std::string safeFeedName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Works byte by byte, so "ä" in UTF-8 gives two underscores. Names that differ only in
    // replaced characters share one cache file.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    if (!ok)
      c = '_';
  }
  return out;
}

std::string cell(double lat, double lon) {
  return strf("%.2f_%.2f", lat, lon);
}

std::string feedFile(const Kit& kit, std::string_view name) {
  return kit.root + "/state/feeds/" + safeFeedName(name) + ".json";
}

feedResult feed(Kit& kit, std::stop_token stop, std::string_view name, const std::string& url,
                seconds fresh, const http::Headers& extra) {
  const std::string path = feedFile(kit, name);
  auto cached = readEntry(path);
  if (cached && system_clock::now() - cached->fetchedAt < fresh) {
    // fallback() marks its answer stale, so the flag is turned back for a copy that is still
    // fresh.
    feedResult r = fallback(std::move(cached), url, "");
    r.stale = false;
    return r;
  }
  if (!online(kit))
    return fallback(std::move(cached), url, "offline");

  httpc::Request req;
  req.url = url;
  req.headers.set("User-Agent", httpc::userAgent());
  req.headers.set("Accept", "application/json");
  // Runs after the defaults, so that a caller's Accept wins over the one set above.
  for (const auto& h : extra.all())
    req.headers.set(h.name, h.value);
  req.deadline = httpc::Clock::now() + kFeedTimeout;
  req.stop = stop;
  auto resp = kit.httpc->open(req);
  if (!resp)
    return fallback(std::move(cached), url, resp.error().message);
  auto body = (*resp)->readUpTo(kFeedBodyLimit);
  if (!body)
    return fallback(std::move(cached), url, body.error().message);
  // Starts as a failure, so any status but 200 takes the same way out as a body that does not
  // parse.
  Result<json::Node> parsed = fail("not read");
  if ((*resp)->status == 200)
    parsed = json::parse(*body);
  if (!parsed) {
    std::string shown(cutUtf8(*body, kErrorBodyShown));
    if (shown.size() < body->size())
      shown += "...";
    return fallback(std::move(cached), url, (*resp)->statusLine() + ": " + shown);
  }
  // One reading of the clock serves both the file and the answer.
  Instant now = system_clock::now();
  saveEntry(path, now, url, *body);
  feedResult r;
  r.data = std::move(*parsed);
  r.hasData = true;
  r.fetchedAt = now;
  r.source = url;
  return r;
}

jsonMap feedMeta(const feedResult& r) {
  jsonMap m;
  m["source"] = r.source;
  m["stale"] = r.stale;
  if (r.fetchedAt) {
    m["fetched_at"] = formatInstant(*r.fetchedAt);
    m["age_seconds"] = r.age;
  }
  if (!r.error.empty())
    m["error"] = r.error;
  return m;
}

}  // namespace stash::field
