#pragma once
// Message helpers: printf-style formatting and Go-style quoting.

#include <string>
#include <string_view>

namespace stash {

// printf into a std::string.
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The text in double quotes with escapes, as a message shows it ("%q").
// Control characters, quotes, backslashes and invalid UTF-8 bytes are escaped.
std::string quote(std::string_view text);

// Duration in the short form of log lines: "0s", "3ms", "1.25s", "2m3.5s".
// Rounded to the millisecond.
std::string formatDuration(double seconds);

// Cuts text back to at most maxBytes without splitting a UTF-8 character.
std::string_view cutUtf8(std::string_view text, size_t maxBytes);

std::string trimSpace(std::string_view text);
std::string toLower(std::string_view text);
bool equalFold(std::string_view a, std::string_view b);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);

// The value of one hexadecimal digit, or -1 for any other character.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Two lower-case hexadecimal digits per byte.
std::string hexEncode(std::string_view bytes);

// Parses a whole decimal integer (optional sign); false on anything else.
bool parseInt(std::string_view text, long long& out);

}  // namespace stash
