// Fuzz target: the Content-Range reader of resumed downloads and range reads.
#include <cstddef>
#include <cstdint>

#include "fetch/fetcher.h"
#include "fuzz/fuzz_util.h"

using stash::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cr = stash::parseContentRange(stash::fuzz::text(data, size));
  // The start is compared with a file offset; a negative total reads as
  // unknown everywhere, as "*" does.
  if (cr.ok)
    check(cr.start >= 0);
  else
    check(cr.start == 0);
  return 0;
}
