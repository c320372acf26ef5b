// Fuzz target: safeJoin never yields a path outside its base.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base/strf.h"
#include "core/safe_join.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string rel(reinterpret_cast<const char*>(data), size);
  for (const char* base : {"/k", "/k/sub/", "rel/base", "."}) {
    auto got = stash::safeJoin(base, rel);
    if (!got)
      continue;
    std::string b = stash::cleanFilePath(base);
    const std::string& p = *got;
    if (p.find('\0') != std::string::npos)
      __builtin_trap();
    bool inside = b == "." ? (p == "." || (p[0] != '/' && !stash::startsWith(p, "..")))
                           : stash::isWithin(b, p);
    if (!inside)
      __builtin_trap();
    if (p.find("/../") != std::string::npos || stash::endsWith(p, "/.."))
      __builtin_trap();
  }
  return 0;
}
