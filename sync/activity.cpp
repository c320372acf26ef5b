/*
 * Keeps the activity log as one JSON file that is read, changed and written back whole under a
 * lock in the kit's sync state. Terms are extracted when a row is logged, so topTopics works on
 * the stored words alone and needs neither file nor lock.
 */
#include "sync/activity.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "core/base/fs.h"
#include "core/base/strf.h"
#include "core/base/timefmt.h"
#include "library/terms.h"
#include "sync/sync_state.h"

namespace stash {

namespace {

std::string activityPath(const Kit& kit) {
  return kit.root + "/state/activity.json";
}

// The rows of the file; a missing or undecodable one counts as empty.
std::vector<activity> readRows(const Kit& kit) {
  auto text = fsx::readFile(activityPath(kit));
  if (!text)
    return {};
  auto rows = json::read<std::vector<activity>>(*text);
  return rows ? std::move(*rows) : std::vector<activity>{};
}

}  // namespace

void logActivity(Kit& kit, std::string_view kind, std::string_view text) {
  if (trimSpace(text).empty())
    return;
  activity row;
  row.at = formatRFC3339(std::chrono::system_clock::now(), true);
  row.kind = std::string(kind);
  if (text.size() > kActivityTextBytes) {
    row.text = std::string(cutUtf8(text, kActivityTextBytes)) + "...";
  } else {
    row.text = std::string(text);
  }
  row.terms = queryTerms(text);

  // Taken once the row is complete, to keep the locked part short. readRows does not lock, so its
  // callers must.
  std::lock_guard lock(syncStateOf(kit).activityMu);
  std::vector<activity> rows = readRows(kit);
  rows.push_back(std::move(row));
  // With 201 rows the erased range is just the oldest. The check also keeps end() - kActivityRows
  // from falling before begin().
  if (rows.size() > kActivityRows)
    rows.erase(rows.begin(), rows.end() - kActivityRows);
  (void)fsx::writeFileAtomic(activityPath(kit), json::toCompact(rows));
}

std::vector<activity> recentActivity(Kit& kit) {
  std::lock_guard lock(syncStateOf(kit).activityMu);
  return readRows(kit);
}

std::vector<std::string> topTopics(const std::vector<activity>& rows, size_t n) {
  std::map<std::string, int> counts;
  for (const auto& r : rows) {
    // Counting stems lets "berries" and "berry" add up in one entry; repeats within a row count
    // too.
    for (const auto& t : r.terms)
      counts[stemOf(t)]++;
  }
  std::vector<std::pair<std::string, int>> order(counts.begin(), counts.end());
  // The map is in byte order already; a stable sort by count keeps it for ties.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (size_t i = 0; i < order.size() && i < n; i++)
    out.push_back(order[i].first);
  return out;
}

}  // namespace stash
