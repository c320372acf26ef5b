// Fuzz target: safeJoin never yields a path outside its base, and kitDest
// never one that is kit.json or lies in state/.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base/paths.h"
#include "core/base/strf.h"
#include "core/safe_join.h"
#include "fuzz/fuzz_util.h"

using stash::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string rel(stash::fuzz::text(data, size));
  for (const char* base : {"/k", "/k/sub/", "rel/base", ".", "/"}) {
    auto got = stash::safeJoin(base, rel);
    if (!got)
      continue;
    std::string b = stash::cleanFilePath(base);
    const std::string& p = *got;
    check(p.find('\0') == std::string::npos);
    bool inside = b == "."
                      ? (p == "." || (p[0] != '/' && !stash::startsWith(p, "../") && p != ".."))
                      : stash::isWithin(b, p);
    check(inside);
    check(p.find("/../") == std::string::npos && !stash::endsWith(p, "/.."));
  }
  if (auto dest = stash::kitDest("/k", rel)) {
    std::string low = stash::toLower(*dest);
    check(low != "/k/kit.json" && low != "/k/state" && !stash::startsWith(low, "/k/state/"));
  }
  return 0;
}
