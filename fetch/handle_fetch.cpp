/*
 * Serves fetch progress over HTTP and starts fetch runs in the background. setupFetcher puts one
 * shared Fetcher on the Kit; a POST claims a run on it and leaves the work to a detached thread,
 * while other methods send what fetchProgressText yields, once or as an event stream. A POST needs
 * setupFetcher to have run first, whereas reads work without a fetcher by falling back to the
 * state file.
 */
#include "fetch/handle_fetch.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/base/fs.h"
#include "core/base/httpc.h"
#include "core/base/sse.h"
#include "core/base/tasks.h"
#include "core/manifest.h"
#include "core/respond.h"
#include "core/settings.h"
#include "fetch/fetcher.h"

namespace stash {

namespace {

constexpr auto kKeepAliveEvery = std::chrono::seconds(1);

// Works at every depth: object keys are sorted by byte value, so "Done" comes before "done", while
// array elements keep their order. {"b":1,"a":[{"d":2,"c":3}]} becomes
// {"a":[{"c":3,"d":2}],"b":1}.
json::Json sortedMembers(const json::Json& j) {
  if (j.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& e : j)
      out.push_back(sortedMembers(e));
    return out;
  }
  if (!j.is_object())
    return j;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it)
    keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  json::Json out = json::Json::object();
  for (const auto& k : keys)
    out[k] = sortedMembers(j.at(k));
  return out;
}

void streamProgress(const Kit& kit, http::Request& r, http::ResponseWriter& w) {
  beginEventStream(w);
  std::optional<std::string> last;
  for (;;) {
    std::string text = fetchProgressText(kit);
    std::string chunk;
    // On the first pass last is empty, so a new client gets the current state at once, even when
    // nothing is changing.
    if (last && *last == text) {
      chunk = kSseKeepAlive;
    } else {
      chunk = sseFrame("progress", text);
      last = std::move(text);
    }
    // The loop ends here, when the client can no longer be written to or when r.stop cuts the
    // sleep short.
    if (!w.write(chunk) || !w.flush() || !sleepFor(r.stop, kKeepAliveEvery))
      return;
  }
}

}  // namespace

long long downloadFloor(Kit& kit) {
  const Config cfg = loadConfig(kit);
  // A missing smart-sync section counts as 0 and gives kDiskFloor. A setting of 3 gives
  // 3,000,000,000 bytes, and 1e300 is cut to 1e9 GB, or 1e18 bytes, which still fits a long long.
  const double gb = cfg.smartSync ? cfg.smartSync->keepFreeGb : 0;
  // Held well inside the range of the byte count, whatever the file says.
  if (gb * 1e9 > static_cast<double>(kDiskFloor))
    return static_cast<long long>(std::min(gb, 1e9) * 1e9);
  return kDiskFloor;
}

void keepSettingsFloor(Fetcher& f, Kit& kit) {
  f.diskFloor = [&kit] { return downloadFloor(kit); };
}

void setupFetcher(Kit& kit) {
  auto f = std::make_shared<Fetcher>(kit.root, std::make_shared<httpc::Client>(),
                                     std::set<std::string>{kPlatform});
  keepSettingsFloor(*f, kit);
  kit.fetcher = f;
  // The hook shares ownership of the fetcher and reports nothing until a run has started in this
  // process.
  kit.hooks.fetchSummary = [f]() -> std::optional<FetchSummary> {
    FetchState s = f->snapshot();
    if (!s.hasStarted())
      return std::nullopt;
    return FetchSummary{s.running, s.bytes, s.total};
  };
}

std::string fetchProgressText(const Kit& kit) {
  if (kit.fetcher) {
    FetchState s = kit.fetcher->snapshot();
    // A run started here wins over the file even after it has finished.
    if (s.hasStarted())
      return json::toCompact(s);
  }
  auto text = fsx::readFile(kit.root + "/state/fetch.json");
  if (!text)
    return R"({"items":[],"running":false})";
  auto n = json::parse(*text);
  if (!n)
    return *text;
  return json::dumpCompact(sortedMembers(n->toJson()));
}

void handleFetch(Kit& kit, http::Request& r, http::ResponseWriter& w) {
  if (r.method == "POST") {
    if (!isLoopback(r)) {
      httpError(w, 403, "fetch can only be started from this computer");
      return;
    }
    // Loaded before the claim, so a bad manifest leaves the fetcher idle.
    auto m = loadManifest(kit);
    if (!m) {
      httpError(w, 400, m.error().message);
      return;
    }
    std::shared_ptr<Fetcher> f = kit.fetcher;
    if (!f) {
      httpError(w, 500, "fetcher not set up");
      return;
    }
    // Claiming before the answer makes a second POST see the run at once.
    if (f->snapshot().running || !f->claim(*m)) {
      // Two POSTs can both see an idle snapshot, but claim tests again under its lock and lets one
      // through.
      httpError(w, 409, "fetch already running");
      return;
    }
    // Its own context: neither the client leaving nor shutdown cancels it.
    // The task holds what it uses, not the Kit.
    std::thread([f, manifest = std::move(*m), restart = kit.hooks.restartKiwixIfChanged,
                 ensure = kit.hooks.ensureLlama] {
      (void)f->runClaimed(std::stop_token{}, manifest);
      // The hooks run whether or not the fetch succeeded; a failure shows up in the progress
      // record.
      if (restart)
        restart();
      if (ensure)
        ensure(std::stop_token{});
    }).detach();
    json::Json body = json::Json::object();
    body["started"] = true;
    writeJSON(w, 202, body);
    return;
  }
  // The header is searched for a substring, so "text/html, text/event-stream" asks for the stream
  // too.
  const bool stream = r.header("Accept").find("text/event-stream") != std::string::npos ||
                      (r.hasQuery("stream") && r.query("stream") == "1");
  if (stream) {
    streamProgress(kit, r, w);
    return;
  }
  std::string text = fetchProgressText(kit);
  w.headers().set("Content-Type", "application/json");
  w.headers().set("Content-Length", std::to_string(text.size()));
  w.writeHead(200);
  w.write(text);
}

}  // namespace stash
