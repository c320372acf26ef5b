// Fuzz target: the database.js index of document collections, as a library
// book serves it.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_util.h"
#include "library/zim_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const auto& d : stash::parseNautilus(stash::fuzz::text(data, size)))
    stash::fuzz::check(!d.title.empty() || !d.file.empty());
  return 0;
}
