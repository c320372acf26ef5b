// Fuzz target: the include globs of archive items. The input is a pattern,
// a line break and a member name; matching must stay fast for any pattern.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fetch/archive.h"
#include "fuzz/fuzz_util.h"

using stash::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = stash::fuzz::text(data, size);
  size_t nl = in.find('\n');
  std::string_view pattern = in.substr(0, nl);
  std::string_view name = nl == std::string_view::npos ? pattern : in.substr(nl + 1);
  bool m = stash::globMatch(pattern, name);
  // A pattern without wildcards, quotes or classes matches itself.
  if (pattern.find_first_of("*?[\\") == std::string_view::npos && !pattern.empty())
    check(stash::globMatch(pattern, pattern));
  // "**" admits every name.
  check(stash::globMatch("**", name) || name.empty());
  std::vector<std::string> include{std::string(pattern)};
  (void)stash::includeEntry(include, name);
  (void)m;
  return 0;
}
