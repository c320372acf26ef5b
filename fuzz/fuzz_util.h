#pragma once
// Small helpers shared by the fuzz targets.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace stash::fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken property is a crash, so the engine keeps the input.
inline void check(bool ok) {
  if (!ok)
    __builtin_trap();
}

// A fresh folder under the temp folder for the whole run, removed at exit.
const std::string& scratchDir();

// A kit root in scratchDir() with a small kit.json; the same for the run.
const std::string& kitRoot();

// Takes this process off the network where it may (a private network
// namespace, as root), so a target whose code would connect somewhere only
// ever meets refusals. Without the right it stays where it is.
void leaveNetwork();

}  // namespace stash::fuzz
