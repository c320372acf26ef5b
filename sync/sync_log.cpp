// What smart sync writes: the decision log state/sync-log.json and the
// items it appends to kit.json.

#include <map>

#include "core/base/fs.h"
#include "core/base/strf.h"
#include "sync/smart_sync.h"

namespace stash {

namespace {

std::string syncLogPath(const Kit& kit) {
  return kit.root + "/state/sync-log.json";
}

// The member a lenient reader of the manifest takes as its item list.
std::string itemsKey(const std::map<std::string, json::Json>& top) {
  if (top.count("items"))
    return "items";
  for (const auto& [k, v] : top) {
    if (equalFold(k, "items"))
      return k;
  }
  return "items";
}

}  // namespace

json::Json decisionsJSON(const std::vector<syncDecision>& rows) {
  json::Json list = json::Json::array();
  for (const auto& r : rows)
    list.push_back(json::encode(r));
  return list;
}

std::vector<syncDecision> readSyncLog(Kit& kit) {
  auto text = fsx::readFile(syncLogPath(kit));
  if (!text)
    return {};
  auto rows = json::read<std::vector<syncDecision>>(*text);
  return rows ? std::move(*rows) : std::vector<syncDecision>{};
}

void appendSyncLog(Kit& kit, const std::vector<syncDecision>& rows) {
  std::vector<syncDecision> all = readSyncLog(kit);
  all.insert(all.end(), rows.begin(), rows.end());
  if (all.size() > kSyncLogRows)
    all.erase(all.begin(), all.end() - kSyncLogRows);
  // By tmp file and rename: a crash mid-write must not cost the whole log.
  (void)fsx::writeFileAtomic(syncLogPath(kit), json::dumpIndented(decisionsJSON(all), 1));
}

Status addItems(Kit& kit, const std::vector<Item>& items) {
  const std::string path = kit.root + "/kit.json";
  auto text = fsx::readFile(path);
  if (!text)
    return fail(text.error());
  auto doc = json::parse(*text);
  if (!doc)
    return fail(wrap(doc.error(), "kit.json"));
  if (!doc->isObject())
    return fail(strf("kit.json: cannot read %s into the manifest (want object)", doc->typeName()));

  // Every top-level member as it is, so what the manifest record does not
  // know survives; of two equal names the later wins, as for any reader.
  std::map<std::string, json::Json> top;
  for (const auto& [name, value] : doc->members)
    top[name] = value.toJson();
  const std::string key = itemsKey(top);
  json::Json list = json::Json::array();
  if (auto it = top.find(key); it != top.end() && it->second.is_array())
    list = std::move(it->second);
  for (const auto& item : items)
    list.push_back(json::encode(item));
  top[key] = std::move(list);

  json::Json out = json::Json::object();
  for (auto& [name, value] : top)
    out[name] = std::move(value);
  (void)fsx::writeFileAtomic(kit.root + "/state/kit.json.prev", *text);
  return fsx::writeFileAtomic(path, json::dumpIndented(out), 0644, true);
}

}  // namespace stash
