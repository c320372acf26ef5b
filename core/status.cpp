#include "core/status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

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

// What the item rows need that depends only on the manifest and the root,
// worked out once per parsed manifest: each row's text around its
// "present" value, and the paths whose presence decides that value.
struct RowPlan {
  std::string before, after;      // the row's text is before + true|false + after
  bool archive = false;           // present when dirRel holds the marker of url
  std::string dir;                // the archive's folder (full path)
  std::vector<std::string> rels;  // else every one of these must exist (files) or the one
  bool files = false;             // non-folder (dest); "" where the join was refused
};
struct RowPlans {
  std::shared_ptr<const Manifest> manifest;
  std::string root;
  std::vector<RowPlan> rows;  // the rows of the items for this platform
};

// path below root, relative to it: "." for root itself, "" when it is not
// below it.
std::string belowRoot(const std::string& root, const std::string& path) {
  const std::string base = cleanFilePath(root);
  if (path == base)
    return ".";
  if (path.size() > base.size() + 1 && path.starts_with(base) &&
      (base == "/" || path[base.size()] == '/'))
    return path.substr(base == "/" ? 1 : base.size() + 1);
  return "";
}

std::shared_ptr<const RowPlans> makePlans(std::shared_ptr<const Manifest> m,
                                          const std::string& root) {
  auto out = std::make_shared<RowPlans>();
  out->manifest = m;
  out->root = root;
  for (const auto& it : m->items) {
    if (!it.appliesTo(kPlatform))
      continue;
    RowPlan plan;
    ItemRow row{it.id, it.kind, it.title, false, it.sizeMb, it.dest};
    const std::string no = json::toCompact(row);
    row.present = true;
    const std::string yes = json::toCompact(row);
    size_t at = 0;
    while (at < no.size() && at < yes.size() && no[at] == yes[at])
      at++;
    plan.before = no.substr(0, at);
    plan.after = no.substr(std::min(no.size(), at + 5));  // past "false"
    if (!it.archive.empty()) {
      plan.archive = true;
      if (auto dir = safeJoin(root, it.dest))
        plan.dir = *dir;
    } else if (!it.files.empty()) {
      plan.files = true;
      for (const auto& f : it.files) {
        auto p = safeJoin(root, f.dest);
        plan.rels.push_back(p ? belowRoot(root, *p) : "");
      }
    } else {
      auto p = safeJoin(root, it.dest);
      plan.rels.push_back(p ? belowRoot(root, *p) : "");
    }
    out->rows.push_back(std::move(plan));
  }
  return out;
}

// The plans for this manifest, kept while it is the current one.
std::shared_ptr<const RowPlans> rowPlans(const std::shared_ptr<const Manifest>& m,
                                         const std::string& root) {
  static std::mutex mu;
  static std::shared_ptr<const RowPlans> kept;
  {
    std::lock_guard lock(mu);
    if (kept && kept->manifest == m && kept->root == root)
      return kept;
  }
  auto plans = makePlans(m, root);
  std::lock_guard lock(mu);
  kept = plans;
  return plans;
}

// Whether the plan's item is on the drive, as itemPresent tells; the paths
// are looked up from the root's folder, which spares the kernel walking the
// root's own components for every item.
bool planPresent(int rootFd, const RowPlan& plan, const std::string& url) {
  if (plan.archive)
    return !plan.dir.empty() && archiveDone(plan.dir, url);
  for (const auto& rel : plan.rels) {
    if (rel.empty())
      return false;
    struct stat st {};
    if (::fstatat(rootFd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return false;
    if (plan.files)
      continue;  // any kind of entry will do
    if (S_ISDIR(st.st_mode))
      return false;
    if (S_ISLNK(st.st_mode) && (::fstatat(rootFd, rel.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)))
      return false;
  }
  return true;
}

// The record; with itemsText, its items are left null in the document and
// written as text there instead (a hundred rows cost far less so).
json::Json statusRecord(Kit& kit, std::string* itemsText) {
  const auto manifest = kitManifestOrEmpty(kit);
  const Manifest& m = *manifest;
  Config cfg = loadConfig(kit);

  long long present = 0, missing = 0;
  std::vector<ItemRow> rows;
  if (itemsText) {
    auto plans = rowPlans(manifest, kit.root);
    const int rootFd = ::open(kit.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string& text = *itemsText;
    text.reserve(plans->rows.size() * 128);
    text = "[";
    size_t i = 0;
    for (const auto& it : m.items) {
      if (!it.appliesTo(kPlatform))
        continue;
      const RowPlan& plan = plans->rows[i];
      const bool here = rootFd >= 0 ? planPresent(rootFd, plan, it.url) : itemPresent(kit, it);
      (here ? present : missing)++;
      if (i++ > 0)
        text += ',';
      text += plan.before;
      text += here ? "true" : "false";
      text += plan.after;
    }
    text += ']';
    if (i == 0)
      text = "null";  // as an empty list is written
    if (rootFd >= 0)
      ::close(rootFd);
  } else {
    for (const auto& it : m.items) {
      if (!it.appliesTo(kPlatform))
        continue;
      ItemRow row{it.id, it.kind, it.title, itemPresent(kit, it), it.sizeMb, it.dest};
      (row.present ? present : missing)++;
      rows.push_back(std::move(row));
    }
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
