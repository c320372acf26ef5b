// Fuzz target: library pages as text, the tag stripper of titles and
// snippets, and character references.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_util.h"
#include "library/html_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = stash::fuzz::text(data, size);
  auto page = stash::htmlToText(in);
  (void)stash::stripTags(in);
  (void)stash::decodeEntities(in);
  // Whatever the page, its text has no run of more than one blank line.
  stash::fuzz::check(page.text.find("\n\n\n") == std::string::npos);
  return 0;
}
