/*
 * Small text helpers used for messages and parsing. strf is the base that quote and formatDuration
 * build on for escapes and padded digits. Case and space handling covers ASCII only and ignores
 * the locale, so bytes of longer UTF-8 characters pass through unchanged.
 */
#include "core/base/strf.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "core/base/utf8.h"

namespace stash {

std::string strf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The first vsnprintf only measures and uses up ap, so the second needs its own copy of the
  // arguments. A formatting error or an empty result gives an empty string.
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  }
  va_end(ap2);
  return out;
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  // The bytes must be unsigned: a negative char shifted right would index before the start of
  // kHex.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Valid sequences are copied whole. A byte that does not decode is escaped alone, and
      // decoding resumes at the next one.
      size_t n = decodeUtf8(s, i).len;
      if (n == 0) {
        out += strf("\\x%02x", c);
        i++;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += strf("\\x%02x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    i++;
  }
  out += '"';
  return out;
}

std::string formatDuration(double seconds) {
  // Rounding comes before the unit is chosen, so 59.9996 becomes 60000 ms and prints as "1m0s",
  // not "60s". Negative values and those under half a millisecond give "0s".
  long long ms = std::llround(seconds * 1000.0);
  if (ms <= 0)
    return "0s";
  if (ms < 1000)
    return strf("%lldms", ms);
  auto trimmed = [](long long whole, long long frac) {
    std::string s = std::to_string(whole);
    if (frac > 0) {
      // Padding to three digits keeps the place value: 50 ms becomes "050", then "05", so 1050 ms
      // reads "1.05s".
      std::string f = strf("%03lld", frac);
      while (!f.empty() && f.back() == '0')
        f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (ms < 60000)
    return trimmed(ms / 1000, ms % 1000) + "s";
  long long hours = ms / 3600000;
  long long rest = ms % 3600000;
  std::string out;
  if (hours > 0)
    out = std::to_string(hours) + "h";
  // Minutes are written even when zero, so 3600 seconds gives "1h0m0s".
  out += std::to_string(rest / 60000) + "m";
  rest %= 60000;
  out += trimmed(rest / 1000, rest % 1000) + "s";
  return out;
}

std::string_view cutUtf8(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes)
    return text;
  // text[n] is the first byte to be cut off, and exists because text is longer than maxBytes.
  // Cutting "caf\xC3\xA9" to 4 bytes finds A9 there and steps back to "caf".
  size_t n = maxBytes;
  // Step back over continuation bytes so no character is split.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
    n--;
  return text.substr(0, n);
}

std::string trimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t b = 0, e = s.size();
  while (b < e && sp(s[b]))
    b++;
  while (e > b && sp(s[e - 1]))
    e--;
  return std::string(s.substr(b, e - b));
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z')
      x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = static_cast<char>(y - 'A' + 'a');
    if (x != y)
      return false;
  }
  return true;
}

bool startsWith(std::string_view t, std::string_view p) {
  return t.substr(0, p.size()) == p;
}
bool endsWith(std::string_view t, std::string_view s) {
  // The size test must come first, as the subtraction would wrap around for a text shorter than
  // the suffix.
  return t.size() >= s.size() && t.substr(t.size() - s.size()) == s;
}

bool parseInt(std::string_view text, long long& out) {
  // from_chars accepts a leading minus but not a plus, so the plus is taken off here.
  if (!text.empty() && text[0] == '+')
    text.remove_prefix(1);
  if (text.empty())
    return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Both tests are needed: ec catches overflow and text without digits, p catches leftovers as in
  // "12x". In that last case out has already been set to 12, so callers must not use it after
  // false.
  return ec == std::errc() && p == text.data() + text.size();
}

}  // namespace stash
