#pragma once
// The settings store state/config.json: models, provider keys and base URLs,
// the home place, ask sources and smart-sync preferences. Every use sees the
// file as it is now (Kit::configFile keeps it parsed only while it stays the
// same file); environment keys fill in keys the file lacks and are never
// written back.

#include <map>
#include <optional>
#include <string>

#include "core/base/http.h"
#include "core/base/json.h"
#include "core/kit.h"

namespace stash {

inline constexpr int kLocalModelPort = 8725;
inline constexpr size_t kConfigBodyLimit = 65536;

struct ProviderConfig {
  std::string apiKey;
  std::string baseUrl;
  static constexpr auto members =
      std::tuple{json::member("api_key", &ProviderConfig::apiKey, json::omitEmpty),
                 json::member("base_url", &ProviderConfig::baseUrl, json::omitEmpty)};
};

struct Home {
  double lat = 0;
  double lon = 0;
  std::string name;
  static constexpr auto members =
      std::tuple{json::member("lat", &Home::lat), json::member("lon", &Home::lon),
                 json::member("name", &Home::name, json::omitEmpty)};
};

struct SmartSyncConfig {
  bool enabled = false;
  double maxMbPerSync = 0;
  bool metered = false;
  double keepFreeGb = 0;
  bool shareTopics = false;
  bool shareSearchText = false;
  static constexpr auto members = std::tuple{
      json::member("enabled", &SmartSyncConfig::enabled),
      json::member("max_mb_per_sync", &SmartSyncConfig::maxMbPerSync, json::omitEmpty),
      json::member("metered", &SmartSyncConfig::metered, json::omitEmpty),
      json::member("keep_free_gb", &SmartSyncConfig::keepFreeGb, json::omitEmpty),
      json::member("share_topics", &SmartSyncConfig::shareTopics, json::omitEmpty),
      json::member("share_search_text", &SmartSyncConfig::shareSearchText, json::omitEmpty)};
};

struct Config {
  std::string defaultModel;
  std::string cloudModel;
  std::map<std::string, ProviderConfig> providers;
  std::optional<Home> home;
  long long askSources = 0;
  std::optional<SmartSyncConfig> smartSync;
  static constexpr auto members =
      std::tuple{json::member("default_model", &Config::defaultModel, json::omitEmpty),
                 json::member("cloud_model", &Config::cloudModel, json::omitEmpty),
                 json::member("providers", &Config::providers, json::omitEmpty),
                 json::member("home", &Config::home, json::omitEmpty),
                 json::member("ask_sources", &Config::askSources, json::omitEmpty),
                 json::member("smart_sync", &Config::smartSync, json::omitEmpty)};

  // The provider's settings, or empty ones.
  ProviderConfig provider(const std::string& name) const;
};

// The cloud providers in the order every list shows them.
inline constexpr const char* kCloudProviders[] = {"anthropic", "openrouter", "tinfoil"};

// Default base URL of "local", "anthropic", "openrouter" or "tinfoil"; empty
// for any other name.
std::string defaultBaseURL(std::string_view provider);

// The environment variable that may hold a provider's key, or "".
std::string providerKeyVariable(std::string_view provider);

// Takes cfgMu and reads the settings with the environment keys merged in.
Config loadConfig(Kit& kit);
// The same with cfgMu already held by the caller.
Config loadConfigLocked(Kit& kit);
// The file alone, without the environment merge. Missing or broken: empty.
Config loadStoredConfigLocked(Kit& kit);
// Writes state/config.json (0600) by tmp file and rename. cfgMu held.
Status saveConfigLocked(Kit& kit, const Config& cfg);

// "" without a key, "set" for 1 to 8 bytes, else first 4 + "..." + last 4.
std::string keyHint(std::string_view key);
// The settings view sent to browsers: never a whole key.
json::Json publicConfig(const Config& cfg);

// GET /api/config shows the view; POST (loopback only) changes settings.
void handleConfig(Kit& kit, http::Request& r, http::ResponseWriter& w);

}  // namespace stash
