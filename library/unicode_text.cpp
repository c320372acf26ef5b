/*
 * Lower-cases, trims and splits UTF-8 text, carrying broken bytes through. trimUnicode and
 * splitFields return views into the caller's text, which must outlive them, while lowerUnicode
 * builds a new string. Both view functions step by spaceAt's result, a byte length rather than a
 * flag, so multi-byte blanks are skipped whole.
 */
#include "library/unicode_text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace stash {

namespace {

struct LowerPair {
  uint32_t from, to;
};
// lowerOf finds entries by binary search, so the table must stay in ascending order of from.
constexpr LowerPair kLower[] = {
#include "library/unicode_lower.inc"
};

char32_t lowerOf(char32_t cp) {
  auto it = std::lower_bound(std::begin(kLower), std::end(kLower), cp,
                             [](const LowerPair& p, char32_t v) { return p.from < v; });
  return it != std::end(kLower) && it->from == cp ? it->to : cp;
}

}  // namespace

std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      i++;
      continue;
    }
    auto [cp, n] = decodeUtf8(s, i);
    // An undecodable byte is copied alone and decoding resumes at the next one, so valid text
    // after it is still lower-cased.
    if (n == 0) {
      out += static_cast<char>(c);
      i++;
      continue;
    }
    char32_t low = lowerOf(cp);
    if (low == cp) {
      out.append(s.substr(i, n));
    } else {
      appendUtf8(out, low);
    }
    i += n;
  }
  return out;
}

size_t spaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r'))
    return 1;
  // Bytes 0x80 to 0xC1 cannot begin a valid UTF-8 character. Returning 0 lets splitFields walk a
  // word byte by byte without finding a blank inside a character.
  if (c < 0xC2)
    return 0;
  auto [cp, n] = decodeUtf8(s, i);
  if (n == 0)
    return 0;
  bool sp = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
            cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return sp ? n : 0;
}

std::string_view trimUnicode(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = spaceAt(s, b);
    if (n == 0)
      break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character, then test it.
    size_t k = e - 1;
    while (k > b && isContinuation(s[k]))
      k--;
    size_t n = spaceAt(s, k);
    // The blank must reach exactly to e. For a space followed by a stray 0x80, k lands on the
    // space with n = 1 but e - k = 2, so trimming stops.
    if (n == 0 || k + n != e)
      break;
    e = k;
  }
  return s.substr(b, e - b);
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t n = spaceAt(s, i);
    if (n > 0) {
      if (start != std::string_view::npos)
        out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos)
        start = i;
      i++;
    }
  }
  if (start != std::string_view::npos)
    out.push_back(s.substr(start));
  return out;
}

}  // namespace stash
