#pragma once
// UTF-8 decoding and encoding, one code point at a time.

#include <cstddef>
#include <string>
#include <string_view>

namespace stash {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct utf8Char {
  char32_t cp = 0;
  size_t len = 0;  // 0: no valid sequence starts here
};

// The code point at s[i] (i < s.size()). Overlong forms, surrogates, values
// past U+10FFFF and sequences cut short are not valid.
utf8Char decodeUtf8(std::string_view s, size_t i);

// Whether the byte is a UTF-8 continuation byte (10xxxxxx).
inline bool isContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Appends the UTF-8 form of a code point (U+FFFD for surrogates and values
// past U+10FFFF).
void appendUtf8(std::string& out, char32_t cp);

}  // namespace stash
