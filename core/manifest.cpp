/*
 * Reads kit.json into a Manifest and answers questions about its items. Loading by root path reads
 * and parses the file on each call, while loading through a Kit goes by its parsed-file cache. The
 * OrEmpty forms drop the load error and return a manifest with just the placeholder name set.
 */
#include "core/manifest.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/base/fs.h"
#include "core/kit.h"
#include "core/safe_join.h"

namespace stash {

bool Item::appliesTo(std::string_view platformName) const {
  // Only a runtime item that names a platform can be ruled out.
  return !(kind == "runtime" && !platform.empty() && platform != platformName);
}

long long Item::sizeBytes(double fraction) const {
  const double bytes = 1'000'000 * sizeMb * fraction;
  // Written as a negation so that NaN gives 0 too, like zero and negative sizes. The upper clamp
  // must precede the cast, as converting an oversized double is undefined. A 1.5 MB item at
  // fraction 0.5 gives 750000.
  if (!(bytes > 0))
    return 0;
  if (bytes >= static_cast<double>(kMaxItemBytes))
    return kMaxItemBytes;
  return static_cast<long long>(bytes);
}

Manifest::ChatModel Manifest::chatModel(const std::string& root) const {
  std::string want;
  if (auto it = models.find("chat"); it != models.end())
    want = it->second;
  const Item* chosen = nullptr;
  // An id match wins and ends the search. Failing that, the first model with the chat role stands;
  // when no id is wanted, the first model of any role does.
  for (const auto& it : items) {
    if (it.kind != "model")
      continue;
    if (!want.empty() && it.id == want) {
      chosen = &it;
      break;
    }
    if (!chosen && (it.role == "chat" || want.empty()))
      chosen = &it;
  }
  ChatModel out;
  if (!chosen || chosen->dest.empty())
    return out;
  auto path = safeJoin(root, chosen->dest);
  if (!path)
    return out;
  out.item = *chosen;
  out.path = *path;
  struct stat st {};
  out.present = ::stat(path->c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  return out;
}

Result<Manifest> parseManifest(std::string_view text) {
  auto m = json::read<Manifest>(text);
  if (!m)
    return std::unexpected(wrap(m.error(), "kit.json"));
  return m;
}

Result<Manifest> loadManifest(const std::string& root) {
  auto text = fsx::readFile(root + "/kit.json");
  if (!text)
    return std::unexpected(text.error());
  return parseManifest(*text);
}

namespace {

Manifest emptyManifest() {
  Manifest empty;
  empty.name = kNoManifestName;
  return empty;
}

}  // namespace

Manifest loadManifestOrEmpty(const std::string& root) {
  auto m = loadManifest(root);
  return m ? std::move(*m) : emptyManifest();
}

Result<std::shared_ptr<const Manifest>> kitManifest(Kit& kit) {
  return kit.manifestFile.load(kit.root + "/kit.json", parseManifest);
}

Result<Manifest> loadManifest(Kit& kit) {
  auto m = kitManifest(kit);
  if (!m)
    return std::unexpected(m.error());
  // Copies the shared manifest, so callers can change theirs without touching the cached one.
  return **m;
}

Manifest loadManifestOrEmpty(Kit& kit) {
  return *kitManifestOrEmpty(kit);
}

std::shared_ptr<const Manifest> kitManifestOrEmpty(Kit& kit) {
  auto m = kitManifest(kit);
  return m ? std::move(*m) : std::make_shared<const Manifest>(emptyManifest());
}

}  // namespace stash
