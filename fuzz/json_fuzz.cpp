// Fuzz target: the lenient JSON reader on every record shape the manifest
// uses, and the writers on whatever it accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/json.h"
#include "core/manifest.h"
#include "core/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = stash::parseManifest(text)) {
    // Whatever reads must write and read back.
    std::string out = stash::json::toIndented(*m);
    if (!stash::parseManifest(out))
      __builtin_trap();
  }
  if (auto c = stash::json::read<stash::Config>(text))
    (void)stash::json::toCompact(*c);
  if (auto n = stash::json::parse(text))
    (void)stash::json::dumpCompact(n->toJson());
  return 0;
}
