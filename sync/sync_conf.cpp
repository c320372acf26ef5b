// How a manifest binds the kit to a hub, and how two versions of an item are
// compared.

#include "core/base/strf.h"
#include "sync/hub_sync.h"

namespace stash {

// A missing or unreadable sync section leaves the defaults in place, so the caller gets a usable
// hub address rather than an error.
syncConf syncConfOf(const Manifest& m) {
  syncConf c;
  if (m.sync.value) {
    auto got = json::read<syncConf>(json::dumpCompact(*m.sync.value));
    if (got)
      c = std::move(*got);
  }
  // The match is a substring one, so any address that contains the retired hub moves to the
  // default, whatever its scheme or path.
  if (c.hub.empty() || c.hub.find(kRetiredHub) != std::string::npos)
    c.hub = kDefaultHub;
  while (!c.hub.empty() && c.hub.back() == '/')
    c.hub.pop_back();
  return c;
}

bool itemChanged(const Item& old, const Item& neu, listsGiven oldGiven, listsGiven newGiven) {
  auto sameFile = [](const ItemFile& a, const ItemFile& b) {
    return a.url == b.url && a.dest == b.dest && a.sha256 == b.sha256 &&
           a.fallbackUrls == b.fallbackUrls;
  };
  if (old.url != neu.url || old.dest != neu.dest || old.version != neu.version ||
      old.archive != neu.archive)
    return true;
  // A list with elements was written, whatever the flag says.
  auto given = [](bool flag, const auto& list) { return flag || !list.empty(); };
  // Comparing the flags as well tells an absent list from one written empty: no include against
  // "include": [] is a change, though both lists hold nothing.
  if (given(oldGiven.include, old.include) != given(newGiven.include, neu.include) ||
      old.include != neu.include)
    return true;
  if (given(oldGiven.files, old.files) != given(newGiven.files, neu.files) ||
      old.files.size() != neu.files.size())
    return true;
  // Files are compared by position, so a mere reorder counts as a change. The size test above
  // keeps the index within both lists.
  for (size_t i = 0; i < old.files.size(); i++) {
    if (!sameFile(old.files[i], neu.files[i]))
      return true;
  }
  return false;
}

// The files list wins over the item's own dest; an item with neither yields no paths.
std::vector<std::string> itemPaths(const Item& item) {
  std::vector<std::string> out;
  if (!item.files.empty()) {
    for (const auto& f : item.files)
      out.push_back(f.dest);
  } else if (!item.dest.empty()) {
    out.push_back(item.dest);
  }
  return out;
}

}  // namespace stash
