#include "core/status.h"

#include <filesystem>

#include "core/base/fs.h"
#include "core/base/strf.h"
#include "core/online.h"
#include "core/respond.h"
#include "core/safe_join.h"
#include "core/settings.h"

namespace stash {

namespace {

struct ItemRow {
  std::string id, kind, title;
  bool present = false;
  double sizeMb = 0;
  std::string dest;
  static constexpr auto members = std::tuple{
      json::member("id", &ItemRow::id),          json::member("kind", &ItemRow::kind),
      json::member("title", &ItemRow::title),    json::member("present", &ItemRow::present),
      json::member("size_mb", &ItemRow::sizeMb), json::member("dest", &ItemRow::dest)};
};

}  // namespace

bool archiveDone(const std::string& dir, const std::string& url) {
  auto text = fsx::readFile(dir + "/" + kItemMarker);
  if (!text)
    return false;
  auto n = json::parse(*text);
  return n && n->isObject() && n->getString("url") == url;
}

bool itemPresent(const Kit& kit, const Item& item) {
  if (!item.archive.empty()) {
    auto dir = safeJoin(kit.root, item.dest);
    return dir && archiveDone(*dir, item.url);
  }
  if (!item.files.empty()) {
    for (const auto& f : item.files) {
      auto p = safeJoin(kit.root, f.dest);
      if (!p || !fsx::exists(*p))
        return false;
    }
    return true;
  }
  auto p = safeJoin(kit.root, item.dest);
  return p && fsx::existsNotDir(*p);
}

std::vector<std::string> zimFiles(const Kit& kit) {
  std::vector<std::string> out;
  std::string dir = kit.root + "/library";
  for (const auto& name : fsx::listDir(dir)) {
    if (endsWith(name, ".zim"))
      out.push_back(dir + "/" + name);
  }
  return out;
}

std::string relOrEmpty(const std::string& base, const std::string& path) {
  if (path.empty())
    return "";
  std::error_code ec;
  auto rel = std::filesystem::path(path).lexically_relative(base);
  if (rel.empty())
    return path;
  return rel.string();
}

namespace {

// The record; with itemsText, its items are left null in the document and
// written as text there instead (a hundred rows cost far less so).
json::Json statusRecord(Kit& kit, std::string* itemsText) {
  const auto manifest = kitManifestOrEmpty(kit);
  const Manifest& m = *manifest;
  Config cfg = loadConfig(kit);

  std::vector<ItemRow> rows;
  long long present = 0, missing = 0;
  for (const auto& it : m.items) {
    if (!it.appliesTo(kPlatform))
      continue;
    ItemRow row{it.id, it.kind, it.title, itemPresent(kit, it), it.sizeMb, it.dest};
    (row.present ? present : missing)++;
    rows.push_back(std::move(row));
  }
  auto chat = m.chatModel(kit.root);
  bool llamaReady = kit.hooks.llamaReady && kit.hooks.llamaReady();

  // Members in name order: the record is a map.
  json::Json s = json::Json::object();
  s["children"] = kit.hooks.childrenInfo ? kit.hooks.childrenInfo() : json::Json::object();
  s["cloud_model"] = cfg.cloudModel;
  s["default_model"] = cfg.defaultModel.empty() ? "auto" : cfg.defaultModel;
  if (kit.hooks.fetchSummary) {
    if (auto f = kit.hooks.fetchSummary()) {
      json::Json fj = json::Json::object();
      fj["bytes"] = f->bytes;
      fj["running"] = f->running;
      fj["total"] = f->total;
      s["fetch"] = std::move(fj);
    }
  }
  if (itemsText) {
    *itemsText = json::toCompact(rows, rows.size() * 128);
    s["items"] = nullptr;  // the place among the sorted members
  } else {
    s["items"] = json::encode(rows);
  }
  s["kit"] = m.name;
  json::Json lib = json::Json::object();
  lib["zims"] = json::encode(zimFiles(kit));
  s["library"] = std::move(lib);
  s["missing"] = missing;
  json::Json models = json::Json::object();
  models["chat"] = chat.item.id;
  models["file"] = relOrEmpty(kit.root, chat.path);
  models["loaded"] = llamaReady;
  models["present"] = chat.present;
  s["models"] = std::move(models);
  s["online"] = online(kit);
  s["platform"] = kPlatform;
  s["present"] = present;
  json::Json providers = json::Json::object();
  for (const char* name : kCloudProviders)
    providers[name] = !cfg.provider(name).apiKey.empty();
  providers["local"] = chat.present;
  // Keep the provider members in name order too.
  json::Json sortedProviders = json::Json::object();
  for (const char* name : {"anthropic", "local", "openrouter", "tinfoil"})
    sortedProviders[name] = providers[name];
  s["providers"] = std::move(sortedProviders);
  s["root"] = kit.root;
  s["stashd_version"] = kVersion;
  return s;
}

}  // namespace

json::Json status(Kit& kit) {
  return statusRecord(kit, nullptr);
}

void handleStatus(Kit& kit, http::Request&, http::ResponseWriter& w) {
  std::string items;
  json::Json s = statusRecord(kit, &items);
  std::string body = json::dumpCompact(s);
  // The first such member is the record's own: "children" before it holds
  // no "items", and no string can hold an unescaped quote.
  const std::string_view hole = R"("items":null)";
  if (auto at = body.find(hole); at != std::string::npos)
    body.replace(at, hole.size(), R"("items":)" + items);
  writeJSONText(w, 200, std::move(body));
}

}  // namespace stash
