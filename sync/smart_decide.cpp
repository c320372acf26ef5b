// The decision step of a smart-sync cycle: which suggestions fit this
// sync's budget and the free-space reserve.

#include <algorithm>
#include <chrono>
#include <set>

#include "core/base/strf.h"
#include "core/base/timefmt.h"
#include "sync/hub_sync.h"
#include "sync/smart_sync.h"

namespace stash {

namespace {

// Every place the item would write lies inside the kit.
bool destsSafe(const std::string& root, const Item& item) {
  if (unsafeDest(root, item.dest))
    return false;
  // One bad entry refuses the whole item, even when its other files are fine.
  return std::none_of(item.files.begin(), item.files.end(),
                      [&](const ItemFile& f) { return unsafeDest(root, f.dest); });
}

std::string nowUTC() {
  return formatRFC3339(std::chrono::system_clock::now(), true);
}

}  // namespace

smartLimits limitsOf(const SmartSyncConfig& s) {
  smartLimits l;
  if (s.maxMbPerSync != 0)
    l.maxMbPerSync = s.maxMbPerSync;
  if (s.keepFreeGb != 0)
    l.keepFreeGb = s.keepFreeGb;
  l.metered = s.metered;
  return l;
}

decision decide(const std::string& root, const std::vector<suggestion>& suggestions,
                const std::string& source, const syncContext& ctx, const smartLimits& limits) {
  double limit = limits.maxMbPerSync;
  // A free space of 0 means that the figure is unknown, so the reserve is left out of the limit.
  if (ctx.freeMb > 0)
    limit = std::min(limit, ctx.freeMb - 1000 * limits.keepFreeGb);
  std::set<std::string> have(ctx.haveItems.begin(), ctx.haveItems.end());
  double total = 0;
  decision d;
  for (const auto& s : suggestions) {
    const Item& it = s.item;
    if (it.id.empty() || have.count(it.id) || !it.appliesTo(kPlatform))
      continue;
    syncDecision row{nowUTC(), it.id, it.title, "", s.reason, it.sizeMb, source};
    // total counts the fetched items alone, so a large item that is skipped leaves room for a
    // smaller one after it: with a limit of 500, items of 450, 100 and 40 MB end as fetch, skip
    // and fetch. This test comes first, so an item that fails both is logged as over the limit.
    if (total + it.sizeMb > limit) {
      row.action = "skip";
      row.reason += strf(" (skipped: %.0f MB would exceed this sync's limit of %.0f MB)", it.sizeMb,
                         std::max(0.0, limit));
    } else if (!destsSafe(root, it)) {
      row.action = "skip";
      row.reason = "unsafe destination";
    } else {
      row.action = "fetch";
      d.add.push_back(it);
      // A repeat of this id is passed over from here on. A skipped id is not remembered, so its
      // repeat gets a row again.
      have.insert(it.id);
      total += it.sizeMb;
    }
    d.rows.push_back(std::move(row));
  }
  if (d.rows.empty())
    d.rows.push_back({nowUTC(), "", "", "note", "nothing new to fetch", 0, source});
  return d;
}

}  // namespace stash
