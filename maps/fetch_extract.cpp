// Extract items of the manifest: each source in turn until one works.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "core/base/fs.h"
#include "core/base/httpc.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/strf.h"
#include "core/safe_join.h"
#include "fetch/fetcher.h"
#include "maps/extract.h"

namespace stash {

namespace {

// The mark a source URL may carry in place of a build name. resolveLatestBuild swaps every
// occurrence for the greatest key of the build list.
constexpr std::string_view kLatest = "{latest}";

// One element of the build list. Only the key is declared, because the choice of build rests on
// its name alone.
struct buildEntry {
  std::string key;
  static constexpr auto members = std::tuple{json::member("key", &buildEntry::key)};
};

std::string replaceAll(std::string s, std::string_view what, std::string_view with) {
  // The search resumes after the inserted text, so a replacement that itself held the mark could
  // not loop. In "a{latest}b" with "20", the mark is found at 1 and the next search starts at 3.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
  return s;
}

// Brings one extract item to disk and keeps its row up to date. A source that fails is noted and
// the next one is tried; cancellation ends the whole item at once. The returned error joins the
// reasons of all the sources.
Status fetchExtractItem(Fetcher& f, std::stop_token stop, size_t index, const Item& item,
                        const extractOptions& opts) {
  auto dest = kitDest(f.root(), item.dest);
  if (!dest)
    return std::unexpected(dest.error());
  // Both checks on the destination come before mkdirAll and the extraction, so a rejected dest
  // creates no directory or file.
  if (auto inside = insideRealRoot(f.root(), *dest, item.dest); !inside)
    return inside;
  struct stat st {};
  // An existing file counts as done without contacting any source. A directory of that name does
  // not, so the code goes on to the extraction.
  if (::stat(dest->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    f.update(
        index,
        [&](FetchItem& row) {
          row.status = "present";
          row.bytes = row.total = st.st_size;
        },
        false);
    return {};
  }
  (void)fsx::mkdirAll(fsx::dirName(*dest));

  // The order here is the order of the attempts: url, then the source list, then the fallback
  // URLs.
  std::vector<std::string> sources;
  if (!item.url.empty())
    sources.push_back(item.url);
  sources.insert(sources.end(), item.source.begin(), item.source.end());
  sources.insert(sources.end(), item.fallbackUrls.begin(), item.fallbackUrls.end());
  if (sources.empty())
    return fail("extract item has no source");
  // A missing minzoom means 0. A missing maxzoom becomes -1, which is no real zoom, so it stays
  // distinct from an explicit 0.
  const int minZoom = item.minzoom.value_or(0);
  const int maxZoom = item.maxzoom.value_or(-1);

  std::vector<std::string> failures;
  for (size_t i = 0; i < sources.size(); i++) {
    std::string source = sources[i];
    if (source.find(kLatest) != std::string::npos) {
      auto resolved = resolveLatestBuild(stop, f.client(), source, opts.buildsURL);
      if (!resolved) {
        // A canceled lookup must not count as a failed source, or the loop would go on to the next
        // one after a stop.
        if (isCanceled(resolved.error()))
          return std::unexpected(resolved.error());
        failures.push_back(source + ": " + resolved.error().message);
        continue;
      }
      source = std::move(*resolved);
    }
    f.update(
        index,
        [&](FetchItem& row) {
          row.status = "extracting";
          row.url = source;
          // The count follows the position in sources: with a url and one source entry, that entry
          // shows as "fallback source 1".
          if (i >= 1)
            row.note = strf("fallback source %zu", i);
        },
        true);
    auto size = extractPMTiles(
        stop, f.client(), source, *dest, minZoom, maxZoom, item.bbox,
        [&f, index](long long done, long long total) {
          f.update(
              index,
              [&](FetchItem& row) {
                row.bytes = done;
                row.total = total;
              },
              false);
        },
        opts);
    if (size) {
      f.update(
          index,
          [&](FetchItem& row) {
            row.status = "done";
            row.bytes = row.total = *size;
          },
          true);
      return {};
    }
    // Once a stop is requested, whatever error the extraction gave is reported as a cancellation
    // and the remaining sources are left untried.
    if (stop.stop_requested() || isCanceled(size.error()))
      return std::unexpected(isCanceled(size.error()) ? size.error() : canceledError());
    logf("extract source failed %s: %s", source.c_str(), size.error().message.c_str());
    failures.push_back(source + ": " + size.error().message);
  }
  std::string joined;
  for (const auto& s : failures)
    joined += (joined.empty() ? "" : "; ") + s;
  return fail(joined);
}

}  // namespace

// Fetches the build list from buildsURL and returns url with each mark filled in. A failed
// request, a failed read, an unparsable list and an empty list are all errors.
Result<std::string> resolveLatestBuild(std::stop_token stop, httpc::Client& client,
                                       const std::string& url, const std::string& buildsURL) {
  httpc::Request req;
  req.url = buildsURL;
  req.stop = stop;
  req.headers.set("User-Agent", httpc::userAgent());
  auto resp = client.open(req);
  if (!resp)
    return std::unexpected(resp.error());
  // Only the first 8 MiB are decoded; a longer list does not parse.
  std::string body;
  char buf[16384];
  while (body.size() < kBuildListLimit) {
    // The last read is trimmed to the room left, so body ends at the limit at most.
    auto n = (*resp)->read(buf, std::min(sizeof buf, kBuildListLimit - body.size()));
    if (!n)
      return std::unexpected(n.error());
    if (*n == 0)
      break;
    body.append(buf, *n);
  }
  auto builds = json::read<std::vector<buildEntry>>(body);
  if (!builds)
    return fail(strf("cannot list Protomaps builds: %s", builds.error().message.c_str()));
  if (builds->empty())
    return fail("cannot list Protomaps builds: the list is empty");
  std::vector<std::string> keys;
  for (auto& b : *builds) {
    std::string k = b.key;
    // The suffix is dropped so that a URL template can supply its own ending.
    if (endsWith(k, ".pmtiles"))
      k.resize(k.size() - std::string_view(".pmtiles").size());
    keys.push_back(std::move(k));
  }
  // The order is that of text, so the last key is the newest only while names have equal width:
  // "20240215" follows "20240101", but "9" would follow "10".
  std::sort(keys.begin(), keys.end());
  return replaceAll(url, kLatest, keys.back());
}

void installExtract(Fetcher& f, extractOptions opts) {
  // A development switch for tests, which must never reach the real list.
  if (const char* u = std::getenv("STASHD_PROTOMAPS_BUILDS_URL"); u && *u)
    opts.buildsURL = u;
  // The options are captured by value, since the callback outlives this call.
  f.fetchExtract = [opts](Fetcher& fetcher, std::stop_token stop, size_t index, const Item& item) {
    return fetchExtractItem(fetcher, stop, index, item, opts);
  };
}

}  // namespace stash
