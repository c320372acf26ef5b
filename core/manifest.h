#pragma once
// The manifest kit.json: what the kit is meant to hold. Every caller sees the
// file as it is now: a Kit keeps the parsed manifest only while kit.json
// stays the same file.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace stash {

struct Kit;

inline constexpr const char* kVersion = STASHD_VERSION;    // "0.1.0"
inline constexpr const char* kPlatform = STASHD_PLATFORM;  // e.g. "linux-amd64"
inline constexpr const char* kNoManifestName = "(no kit.json)";

struct ItemFile {
  std::string url;
  std::string dest;
  std::string sha256;
  std::vector<std::string> fallbackUrls;
  static constexpr auto members =
      std::tuple{json::member("url", &ItemFile::url), json::member("dest", &ItemFile::dest),
                 json::member("sha256", &ItemFile::sha256, json::omitEmpty),
                 json::member("fallback_urls", &ItemFile::fallbackUrls, json::omitEmpty)};
};

// The largest size an item may claim: a petabyte.
inline constexpr long long kMaxItemBytes = 1'000'000'000'000'000;

struct Item {
  std::string id;
  std::string kind;
  std::string title;
  std::string role;
  std::string platform;
  std::string archive;  // "zip" or "tar.gz": unpacked into the folder dest
  std::string url;
  std::string dest;
  std::vector<ItemFile> files;
  double sizeMb = 0;
  std::string license;
  std::string version;
  std::string sha256;
  std::vector<std::string> include;
  std::vector<std::string> fallbackUrls;
  std::vector<std::string> source;
  std::vector<double> bbox;
  std::optional<int> minzoom;
  std::optional<int> maxzoom;
  std::string layer;

  static constexpr auto members =
      std::tuple{json::member("id", &Item::id),
                 json::member("kind", &Item::kind),
                 json::member("title", &Item::title, json::omitEmpty),
                 json::member("role", &Item::role, json::omitEmpty),
                 json::member("platform", &Item::platform, json::omitEmpty),
                 json::member("archive", &Item::archive, json::omitEmpty),
                 json::member("url", &Item::url, json::omitEmpty),
                 json::member("dest", &Item::dest, json::omitEmpty),
                 json::member("files", &Item::files, json::omitEmpty),
                 json::member("size_mb", &Item::sizeMb, json::omitEmpty),
                 json::member("license", &Item::license, json::omitEmpty),
                 json::member("version", &Item::version, json::omitEmpty),
                 json::member("sha256", &Item::sha256, json::omitEmpty),
                 json::member("include", &Item::include, json::omitEmpty),
                 json::member("fallback_urls", &Item::fallbackUrls, json::omitEmpty),
                 json::member("source", &Item::source, json::omitEmpty),
                 json::member("bbox", &Item::bbox, json::omitEmpty),
                 json::member("minzoom", &Item::minzoom, json::omitEmpty),
                 json::member("maxzoom", &Item::maxzoom, json::omitEmpty),
                 json::member("layer", &Item::layer, json::omitEmpty)};

  // False exactly for a runtime item meant for another platform.
  bool appliesTo(std::string_view platformName) const;
  // 1,000,000 × size_mb × fraction cut to a whole number of bytes: 0 unless
  // above 0, and never above kMaxItemBytes, so that sums and limits built on
  // it cannot overflow whatever the manifest says.
  long long sizeBytes(double fraction = 1) const;
};

struct Manifest {
  long long kitVersion = 0;
  std::string name;
  std::string created;
  json::Raw profile;
  double budgetMb = 0;
  double totalMb = 0;
  std::vector<Item> items;
  std::map<std::string, std::string> models;
  json::Raw sync;

  static constexpr auto members =
      std::tuple{json::member("kit_version", &Manifest::kitVersion),
                 json::member("name", &Manifest::name),
                 json::member("created", &Manifest::created, json::omitEmpty),
                 json::member("profile", &Manifest::profile, json::omitEmpty),
                 json::member("budget_mb", &Manifest::budgetMb, json::omitEmpty),
                 json::member("total_mb", &Manifest::totalMb, json::omitEmpty),
                 json::member("items", &Manifest::items),
                 json::member("models", &Manifest::models, json::omitEmpty),
                 json::member("sync", &Manifest::sync, json::omitEmpty)};

  struct ChatModel {
    Item item;
    std::string path;  // joined under the root; empty when none
    bool present = false;
  };
  // The chat model: the item models["chat"] names, else the first model item
  // with role "chat" (or the first model item when models names none).
  ChatModel chatModel(const std::string& root) const;
};

// Reads root/kit.json. Errors: the file system's ("open <path>: ..."), or
// "kit.json: <parser message>".
Result<Manifest> loadManifest(const std::string& root);

// loadManifest, or the empty manifest named "(no kit.json)".
Manifest loadManifestOrEmpty(const std::string& root);

// The same for kit.root, from kit.manifestFile while kit.json is unchanged.
Result<std::shared_ptr<const Manifest>> kitManifest(Kit& kit);
Result<Manifest> loadManifest(Kit& kit);
Manifest loadManifestOrEmpty(Kit& kit);
// kitManifest or the empty manifest, shared rather than copied.
std::shared_ptr<const Manifest> kitManifestOrEmpty(Kit& kit);

// Parses manifest text (the second half of loadManifest).
Result<Manifest> parseManifest(std::string_view text);

}  // namespace stash
