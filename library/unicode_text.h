#pragma once
// Small Unicode helpers for the library's text handling: lower-casing, white
// space and UTF-8 boundaries. Invalid UTF-8 bytes pass through unchanged.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/utf8.h"

namespace stash {

// Every code point replaced by its simple lower-case mapping (so the byte
// length may change, e.g. "İ" becomes "i").
std::string lowerUnicode(std::string_view text);

// Length in bytes of the Unicode white-space character at text[i] (ASCII
// blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000), or 0.
size_t spaceAt(std::string_view text, size_t i);

// text without Unicode white space at both ends.
std::string_view trimUnicode(std::string_view text);

// The pieces of text between runs of Unicode white space.
std::vector<std::string_view> splitFields(std::string_view text);

}  // namespace stash
