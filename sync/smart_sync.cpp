#include "sync/smart_sync.h"

#include <map>
#include <thread>

#include "core/base/httpc.h"
#include "core/base/log.h"
#include "core/base/strf.h"
#include "core/base/timefmt.h"
#include "core/online.h"
#include "fetch/fetcher.h"
#include "sync/hub_sync.h"
#include "sync/sync_state.h"

namespace stash {

namespace {

// How often the fetch of a cycle's additions asks again for a fetcher that
// another run holds.
constexpr auto kFetcherBusyRetry = std::chrono::seconds(2);
constexpr size_t kSuggestErrorBody = 200;

struct suggestAnswer {
  std::vector<suggestion> items;
  static constexpr auto members = std::tuple{json::member("items", &suggestAnswer::items)};
};

// Fetches what a cycle added, on a task of its own that nothing cancels,
// then lets the library server pick up new books. A run already under way
// (the cycle's own hub sync may have started one) does not know the new
// items, so this one waits for it and then runs on the manifest of that
// moment.
void fetchAdditions(Kit& kit) {
  std::shared_ptr<Fetcher> f = kit.fetcher;
  if (!f) {
    logLine("smart sync fetch: fetcher not set up");
    return;
  }
  const std::string root = kit.root;
  auto restart = kit.hooks.restartKiwixIfChanged;
  Manifest m = loadManifestOrEmpty(root);
  // Claimed here when free, so a progress read right after the answer sees the run.
  Status claimed = f->claim(m);
  std::thread([f, root, restart, m = std::move(m), claimed]() mutable {
    while (!claimed) {
      std::this_thread::sleep_for(kFetcherBusyRetry);
      m = loadManifestOrEmpty(root);
      claimed = f->claim(m);
    }
    if (Status st = f->runClaimed(std::stop_token{}, m); !st)
      logLine("smart sync fetch: " + st.error().message);
    if (restart)
      restart();
  }).detach();
}

}  // namespace

Result<std::vector<suggestion>> hubSuggest(Kit& kit, std::stop_token stop, const syncContext& ctx) {
  httpc::Request req;
  req.method = "POST";
  req.url = syncConfOf(loadManifestOrEmpty(kit)).hub + "/suggest";
  req.headers.set("Content-Type", "application/json");
  req.body = json::toCompact(ctx);
  req.deadline = httpc::Clock::now() + kSuggestTimeout;
  req.stop = stop;
  auto resp = kit.httpc->open(req);
  if (!resp)
    return fail(resp.error());
  auto body = (*resp)->readUpTo(kSuggestLimit);
  if (!body)
    return fail(body.error());
  if ((*resp)->status != 200) {
    std::string shown(cutUtf8(*body, kSuggestErrorBody));
    if (shown.size() < body->size())
      shown += "...";
    return fail("hub suggest: " + (*resp)->statusLine() + " " + shown);
  }
  auto answer = json::read<suggestAnswer>(*body);
  if (!answer)
    return fail(wrap(answer.error(), "hub suggest"));
  return std::move(answer->items);
}

smartOutcome smartSync(Kit& kit, std::stop_token stop, bool dry) {
  smartOutcome out;
  std::map<std::string, json::Json> result;
  auto finish = [&](Status st = {}) {
    out.status = std::move(st);
    out.result = json::encode(result);
    return std::move(out);
  };
  const SmartSyncConfig settings = loadConfig(kit).smartSync.value_or(SmartSyncConfig{});
  const smartLimits limits = limitsOf(settings);
  result["dry_run"] = dry;
  if (!online(kit)) {
    result["skipped"] = "offline";
    return finish();
  }

  // One turn for the whole cycle: its hub sync, the log and kit.json.
  auto turn = takeSyncTurn(kit, stop);
  if (!turn)
    return finish(fail(turn.error()));
  syncOutcome pulled = syncNowInTurn(kit, *turn, stop, false);
  if (pulled.status)
    result["manifest"] = json::encode(pulled.report);
  else
    result["manifest_error"] = pulled.status.error().message;

  const syncContext ctx = buildSyncContext(kit, stop, settings);
  result["context"] = json::encode(ctx);
  const std::string now = formatRFC3339(std::chrono::system_clock::now(), true);
  if (limits.metered) {
    appendSyncLog(kit, {{now, "", "", "note", "metered connection: only the manifest was checked",
                         0, "rules"}});
    result["skipped"] = "metered connection";
    return finish();
  }

  std::string source = "hub";
  std::vector<suggestion> suggestions;
  if (auto got = hubSuggest(kit, stop, ctx)) {
    suggestions = std::move(*got);
  } else {
    result["hub_error"] = got.error().message;
    suggestions = localRules(kit, stop, ctx);
    source = "rules";
  }
  // A cycle that was called off changes nothing: what it would decide now
  // rests on answers it never got.
  if (stop.stop_requested())
    return finish(fail(canceledError()));

  decision d = decide(kit.root, suggestions, source, ctx, limits);
  result["decisions"] = decisionsJSON(d.rows);
  if (dry)
    return finish();
  appendSyncLog(kit, d.rows);
  if (d.add.empty())
    return finish();
  if (Status st = addItems(kit, d.add); !st)
    return finish(st);
  fetchAdditions(kit);
  result["fetching"] = d.add.size();
  return finish();
}

}  // namespace stash
