#include "sync/hub_sync.h"

#include <time.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "core/base/fs.h"
#include "core/base/httpc.h"
#include "core/base/log.h"
#include "core/base/strf.h"
#include "core/online.h"
#include "core/safe_join.h"
#include "core/settings.h"
#include "fetch/fetcher.h"
#include "library/zim_client.h"
#include "sync/sync_state.h"

namespace stash {

namespace {

// A manifest with, per item, whether its lists were written.
struct readManifest {
  Manifest m;
  std::vector<listsGiven> lists;  // one per item of m
};

Result<readManifest> decodeManifest(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc)
    return fail(doc.error());
  readManifest out;
  if (auto st = json::decode(*doc, out.m); !st)
    return fail(st.error());
  const json::Node* items = doc->isObject() ? doc->get("items") : nullptr;
  for (size_t i = 0; i < out.m.items.size(); i++) {
    listsGiven g;
    if (items && i < items->items.size() && items->items[i].isObject()) {
      g.include = items->items[i].get("include") != nullptr;
      g.files = items->items[i].get("files") != nullptr;
    }
    out.lists.push_back(g);
  }
  return out;
}

// "20060102-150405" in UTC: the name of one sync's trash folder.
std::string trashStamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// GET hub/kits/<id>: the body of a 200 answer, at most kHubManifestLimit bytes.
Result<std::string> pullHubKit(Kit& kit, std::stop_token stop, const std::string& hub,
                               const std::string& kitId) {
  httpc::Request req;
  req.url = hub + "/kits/" + escapeSegment(kitId);
  req.headers.set("Accept", "application/json");
  req.deadline = httpc::Clock::now() + kHubTimeout;
  req.stop = stop;
  auto resp = kit.httpc->open(req);
  if (!resp)
    return fail(resp.error());
  std::string body;
  char buf[65536];
  bool over = false;
  for (;;) {
    auto n = (*resp)->read(buf, sizeof buf);
    if (!n)
      return fail(n.error());
    if (*n == 0)
      break;
    if (body.size() + *n > kHubManifestLimit) {
      body.append(buf, kHubManifestLimit - body.size());
      over = true;
      break;
    }
    body.append(buf, *n);
  }
  if ((*resp)->status != 200)
    return fail("hub: " + (*resp)->statusLine() + " " + trimSpace(body));
  if (over)
    return fail(strf("hub returned an invalid kit.json: more than %zu bytes", kHubManifestLimit));
  return body;
}

// Refuses a hub kit that would harm the local one: one that empties a kit
// with items, writes outside the kit, or names one id twice.
Status checkHubKit(Kit& kit, const Manifest& hub, const Manifest& local) {
  if (hub.items.empty() && !local.items.empty())
    return fail("hub returned a kit with no items; refusing to empty this kit");
  std::set<std::string> ids;
  for (const auto& it : hub.items) {
    if (unsafeDest(kit.root, it.dest))
      return fail("hub kit has unsafe dest " + quote(it.dest));
    for (const auto& f : it.files) {
      if (unsafeDest(kit.root, f.dest))
        return fail("hub kit has unsafe dest " + quote(f.dest));
    }
    if (!ids.insert(it.id).second)
      return fail("hub kit has duplicate id " + quote(it.id));
  }
  return {};
}

void trashPaths(Kit& kit, const Item& item, const std::string& stamp, SyncReport& rep) {
  for (const auto& p : itemPaths(item)) {
    auto moved = moveToTrash(kit, p, stamp);
    if (moved && !moved->empty())
      rep.trashed.push_back(*moved);
  }
}

// Runs the fetcher on the new manifest, then lets the library and model
// servers pick up what arrived. With wait this happens here, stopped by
// stop; otherwise on a task of its own that nothing cancels.
void fetchNewKit(Kit& kit, const Manifest& m, bool wait, std::stop_token stop, SyncReport& rep) {
  std::shared_ptr<Fetcher> f = kit.fetcher;
  auto restart = kit.hooks.restartKiwixIfChanged;
  auto ensure = kit.hooks.ensureLlama;
  if (wait) {
    Status st = f ? f->Run(stop, m) : fail("fetcher not set up");
    if (restart)
      restart();
    if (ensure)
      ensure(std::stop_token{});
    if (!st)
      rep.fetchError = st.error().message;
    return;
  }
  // Claimed here, so a progress read right after the answer sees the run.
  Status claimed = f ? f->claim(m) : fail("fetcher not set up");
  std::thread([f, m, claimed, restart, ensure] {
    Status st = claimed ? f->runClaimed(std::stop_token{}, m) : claimed;
    if (!st)
      logLine("sync fetch: " + st.error().message);
    if (restart)
      restart();
    if (ensure)
      ensure(std::stop_token{});
  }).detach();
}

}  // namespace

bool unsafeDest(const std::string& root, const std::string& dest) {
  // The kit root itself is no destination either: a download beside it
  // (its ".part" file) would land outside the kit.
  return !dest.empty() && (!kitDest(root, dest).has_value() || cleanFilePath(dest) == ".");
}

syncOutcome syncNow(Kit& kit, std::stop_token stop, bool wait) {
  auto turn = takeSyncTurn(kit, stop);
  if (!turn) {
    syncOutcome out;
    out.report.hub = syncConfOf(loadManifestOrEmpty(kit)).hub;
    out.status = fail(turn.error());
    return out;
  }
  return syncNowInTurn(kit, *turn, stop, wait);
}

syncOutcome syncNowInTurn(Kit& kit, const syncTurn&, std::stop_token stop, bool wait) {
  syncOutcome out;
  SyncReport& rep = out.report;
  auto failed = [&](Error e) {
    out.status = fail(std::move(e));
    return out;
  };

  // The text compared against is the one kept as state/kit.json.prev.
  const std::string kitPath = kit.root + "/kit.json";
  auto localText = fsx::readFile(kitPath);
  readManifest local;
  if (localText) {
    if (auto got = decodeManifest(*localText))
      local = std::move(*got);
  }
  const syncConf conf = syncConfOf(local.m);
  rep.hub = conf.hub;

  if (!online(kit)) {
    rep.skipped = "offline";
    return out;
  }
  if (auto home = loadConfig(kit).home) {
    auto forecast = syncStateOf(kit).forecast;
    if (forecast && forecast(stop, home->lat, home->lon) == 200)
      rep.weather = "refreshed";
  }
  if (!conf.kitId || conf.kitId->empty()) {
    rep.skipped = "kit has no kit_id; nothing to pull";
    return out;
  }
  rep.kitId = *conf.kitId;

  auto body = pullHubKit(kit, stop, conf.hub, *conf.kitId);
  if (!body)
    return failed(body.error());
  auto hub = decodeManifest(*body);
  if (!hub)
    return failed(wrap(hub.error(), "hub returned an invalid kit.json"));
  if (auto st = checkHubKit(kit, hub->m, local.m); !st)
    return failed(st.error());
  rep.pulled = true;
  const std::string stamp = trashStamp(std::chrono::system_clock::now());

  // Later duplicates of a local id win, as the last assignment to a key does.
  std::map<std::string, size_t> localById;
  for (size_t i = 0; i < local.m.items.size(); i++)
    localById[local.m.items[i].id] = i;
  std::set<std::string> seen;
  for (size_t i = 0; i < hub->m.items.size(); i++) {
    const Item& it = hub->m.items[i];
    seen.insert(it.id);
    auto at = localById.find(it.id);
    if (at == localById.end()) {
      rep.added.push_back(it.id);
      continue;
    }
    const Item& old = local.m.items[at->second];
    if (itemChanged(old, it, local.lists[at->second], hub->lists[i])) {
      rep.changed.push_back(it.id);
      trashPaths(kit, old, stamp, rep);
    }
  }
  for (const auto& old : local.m.items) {
    if (seen.count(old.id))
      continue;
    rep.removed.push_back(old.id);
    trashPaths(kit, old, stamp, rep);
  }

  if (localText)
    (void)fsx::writeFileAtomic(kit.root + "/state/kit.json.prev", *localText);
  if (auto st = fsx::writeFileAtomic(kitPath, *body, 0644, true); !st)
    return failed(st.error());

  if (rep.added.empty() && rep.changed.empty()) {
    if (kit.hooks.restartKiwixIfChanged)
      kit.hooks.restartKiwixIfChanged();
    return out;
  }
  fetchNewKit(kit, hub->m, wait, stop, rep);
  return out;
}

}  // namespace stash
