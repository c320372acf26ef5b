/*
 * Loads, merges and saves the settings and answers requests to view or change them. For use, keys
 * from the environment are laid over a copy of the stored settings; a change starts again from the
 * stored form, so those keys do not reach the file. kit.cfgMu covers a whole change, from load
 * through save to the answer. The functions ending in Locked expect the caller to hold it.
 */
#include "core/settings.h"

#include <cstdlib>

#include "core/base/fs.h"
#include "core/base/httpc.h"
#include "core/base/log.h"
#include "core/base/strf.h"
#include "core/respond.h"

namespace stash {

namespace {

std::string configPath(const Kit& kit) {
  return kit.root + "/state/config.json";
}

// What a POST may change; absent or null members change nothing.
struct ProviderPatch {
  std::optional<std::string> apiKey;
  std::optional<std::string> baseUrl;
  std::optional<bool> clear;
  static constexpr auto members = std::tuple{json::member("api_key", &ProviderPatch::apiKey),
                                             json::member("base_url", &ProviderPatch::baseUrl),
                                             json::member("clear", &ProviderPatch::clear)};
};

struct ConfigPatch {
  std::optional<std::string> defaultModel;
  std::optional<std::string> cloudModel;
  std::optional<long long> askSources;
  std::optional<SmartSyncConfig> smartSync;
  std::optional<Home> home;
  std::optional<std::map<std::string, ProviderPatch>> providers;
  static constexpr auto members =
      std::tuple{json::member("default_model", &ConfigPatch::defaultModel),
                 json::member("cloud_model", &ConfigPatch::cloudModel),
                 json::member("ask_sources", &ConfigPatch::askSources),
                 json::member("smart_sync", &ConfigPatch::smartSync),
                 json::member("home", &ConfigPatch::home),
                 json::member("providers", &ConfigPatch::providers)};
};

std::string trimTrailingSlashes(std::string s) {
  // "a/v1//" becomes "a/v1", and a string of slashes alone becomes empty.
  while (!s.empty() && s.back() == '/')
    s.pop_back();
  return s;
}

// Where a provider's key is sent is worth a line in the log: a changed base
// URL is how a key would be led away. The key itself is never logged.
void logBaseURLChanges(const Config& before, const Config& after) {
  // Walking the new settings is enough, because handleConfig adds or replaces providers and never
  // drops one. A provider absent before compares as an empty URL, so its first URL counts as a
  // change.
  for (const auto& [name, p] : after.providers) {
    if (before.provider(name).baseUrl == p.baseUrl)
      continue;
    if (p.baseUrl.empty()) {
      logf("settings: %s base_url reset to the default", name.c_str());
    } else {
      logf("settings: %s base_url set to %s", name.c_str(),
           quote(httpc::redactUrl(p.baseUrl)).c_str());
    }
  }
}

}  // namespace

ProviderConfig Config::provider(const std::string& name) const {
  auto it = providers.find(name);
  return it == providers.end() ? ProviderConfig{} : it->second;
}

std::string defaultBaseURL(std::string_view provider) {
  if (provider == "local")
    return strf("http://127.0.0.1:%d/v1", kLocalModelPort);
  if (provider == "anthropic")
    return "https://api.anthropic.com";
  if (provider == "openrouter")
    return "https://openrouter.ai/api/v1";
  if (provider == "tinfoil")
    return "https://inference.tinfoil.sh/v1";
  return {};
}

std::string providerKeyVariable(std::string_view provider) {
  if (provider == "anthropic")
    return "STASHD_ANTHROPIC_API_KEY";
  if (provider == "openrouter")
    return "STASHD_OPENROUTER_API_KEY";
  if (provider == "tinfoil")
    return "STASHD_TINFOIL_API_KEY";
  return {};
}

Config loadStoredConfigLocked(Kit& kit) {
  // A file that does not parse reads as empty settings, and is kept so.
  auto cfg = kit.configFile.load(configPath(kit), [](const std::string& text) -> Result<Config> {
    Config parsed;
    if (json::readInto(text, parsed))
      return parsed;
    return Config{};
  });
  // Returned by value, so a caller may change its copy without touching what configFile keeps.
  return cfg ? **cfg : Config{};
}

Config loadConfigLocked(Kit& kit) {
  Config cfg = loadStoredConfigLocked(kit);
  for (const char* name : kCloudProviders) {
    const char* v = std::getenv(providerKeyVariable(name).c_str());
    // A variable that is set but empty counts as unset.
    if (!v || !*v)
      continue;
    // This adds an entry when the file has none for the provider. The merged Config now carries
    // environment keys, so it must not be passed to saveConfigLocked.
    auto& p = cfg.providers[name];
    if (p.apiKey.empty())
      p.apiKey = v;
  }
  return cfg;
}

Config loadConfig(Kit& kit) {
  std::lock_guard lock(kit.cfgMu);
  return loadConfigLocked(kit);
}

Status saveConfigLocked(Kit& kit, const Config& cfg) {
  auto st = fsx::writeFileAtomic(configPath(kit), json::toIndented(cfg), 0600);
  // The rename gives the file a new identity anyway; this makes it plain.
  kit.configFile.forget();
  return st;
}

std::string keyHint(std::string_view key) {
  if (key.empty())
    return "";
  // At 8 bytes or fewer, the first four and last four would together spell out the whole key.
  if (key.size() <= 8)
    return "set";
  return std::string(key.substr(0, 4)) + "..." + std::string(key.substr(key.size() - 4));
}

json::Json publicConfig(const Config& cfg) {
  // Members in name order: the view is a map.
  json::Json view = json::Json::object();
  view["ask_sources"] = cfg.askSources;
  view["cloud_model"] = cfg.cloudModel;
  view["default_model"] = cfg.defaultModel.empty() ? "auto" : cfg.defaultModel;
  if (cfg.home)
    view["home"] = json::encode(*cfg.home);
  json::Json providers = json::Json::object();
  // A POST can also store an entry for "local", but the view leaves it out because this list holds
  // only the cloud providers.
  for (const char* name : kCloudProviders) {
    ProviderConfig p = cfg.provider(name);
    json::Json o = json::Json::object();
    o["base_url"] = p.baseUrl;
    o["configured"] = !p.apiKey.empty();
    o["default_base_url"] = defaultBaseURL(name);
    o["key_hint"] = keyHint(p.apiKey);
    providers[name] = std::move(o);
  }
  view["providers"] = std::move(providers);
  // Absent smart-sync settings are shown as defaults, whereas an absent home leaves its member
  // out.
  view["smart_sync"] = json::encode(cfg.smartSync.value_or(SmartSyncConfig{}));
  return view;
}

void handleConfig(Kit& kit, http::Request& r, http::ResponseWriter& w) {
  if (r.method == "GET") {
    writeJSON(w, 200, publicConfig(loadConfig(kit)));
    return;
  }
  if (r.method != "POST") {
    httpError(w, 405, "GET or POST");
    return;
  }
  if (!isLoopback(r)) {
    httpError(w, 403, "settings can only be changed from this computer");
    return;
  }
  // Reading and parsing come before the lock, so a slow sender does not hold up others who need
  // the settings.
  auto body = r.readBody(kConfigBodyLimit);
  if (!body) {
    httpError(w, 400, "bad JSON: " + body.error().message);
    return;
  }
  auto patch = json::read<ConfigPatch>(*body);
  if (!patch) {
    httpError(w, 400, "bad JSON: " + patch.error().message);
    return;
  }

  // Held until the answer is written. Two changes at once would otherwise start from the same
  // settings, and the later save would undo the earlier.
  std::lock_guard lock(kit.cfgMu);
  Config cfg = loadStoredConfigLocked(kit);
  const Config before = cfg;
  if (patch->defaultModel)
    cfg.defaultModel = trimSpace(*patch->defaultModel);
  if (patch->cloudModel)
    cfg.cloudModel = trimSpace(*patch->cloudModel);
  if (patch->askSources)
    cfg.askSources = *patch->askSources;
  // The object replaces the stored one whole; it is not merged member by member.
  if (patch->smartSync)
    cfg.smartSync = *patch->smartSync;
  if (patch->home)
    cfg.home = *patch->home;
  if (patch->providers) {
    for (const auto& [name, p] : *patch->providers) {
      // Edits go to the local cfg, so an unknown name returns with nothing saved, even if names
      // before it were accepted.
      if (defaultBaseURL(name).empty()) {
        httpError(w, 400, "unknown provider " + name);
        return;
      }
      ProviderConfig next = cfg.provider(name);
      // Clearing comes first, so a patch with both clear and api_key ends with the new key. A
      // blank api_key is ignored, which makes clear the way to remove one.
      if (p.clear.value_or(false))
        next.apiKey.clear();
      if (p.apiKey) {
        std::string k = trimSpace(*p.apiKey);
        if (!k.empty())
          next.apiKey = k;
      }
      // A blank base_url is stored as empty, which means the default again.
      if (p.baseUrl)
        next.baseUrl = trimTrailingSlashes(trimSpace(*p.baseUrl));
      cfg.providers[name] = next;
    }
  }
  if (auto st = saveConfigLocked(kit, cfg); !st) {
    httpError(w, 500, st.error().message);
    return;
  }
  // Logged after the save, so a change that could not be written is not reported as made.
  logBaseURLChanges(before, cfg);
  // Merged afresh, so the answer shows the keys in effect: with the stored anthropic key cleared
  // but STASHD_ANTHROPIC_API_KEY set, "configured" is still true. loadConfig would not do here, as
  // it takes cfgMu itself.
  writeJSON(w, 200, publicConfig(loadConfigLocked(kit)));
}

}  // namespace stash
