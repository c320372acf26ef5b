/*
 * Turns HTML into plain text by running RE2 replacements over a copy of the markup, without
 * building a document tree. decodeEntities copies the text between ampersands and hands each
 * possible reference to numericRef or namedRef, which append the result and return how many bytes
 * they used. stripTags and htmlToText both delete tags before decoding, so an escaped "&lt;b&gt;"
 * ends up as visible text instead of vanishing as a tag. The patterns are function-local statics,
 * compiled on first use and shared by later calls.
 */
#include "library/html_text.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "core/base/strf.h"
#include "library/unicode_text.h"

namespace stash {

namespace {

struct Entity {
  std::string_view name, value;
};
// Must stay sorted by name in byte order, because findEntity does a binary search.
constexpr Entity kEntities[] = {
#include "library/html_entities.inc"
};
constexpr size_t kLongestEntity = 33;  // "CounterClockwiseContourIntegral;"

const Entity* findEntity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  return it != std::end(kEntities) && it->name == name ? &*it : nullptr;
}

// Numeric references 0x80..0x9F name Windows-1252 characters.
char32_t windows1252(char32_t cp) {
  // Indexed by cp - 0x80: "&#150;" is 0x96, entry 22, which is U+2013. The five entries equal to
  // their own code, such as 0x81, pass through unchanged.
  static constexpr char32_t k[32] = {
      0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  return cp >= 0x80 && cp <= 0x9F ? k[cp - 0x80] : cp;
}

bool isAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// A numeric reference starting at s[i] == '&', s[i+1] == '#'. Returns the
// bytes consumed (0 when there are no digits: not a reference).
size_t numericRef(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 2;
  const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
  if (hex)
    j++;
  const size_t digits = j;
  uint64_t v = 0;
  for (; j < s.size(); j++) {
    int d = hex ? hexDigitValue(s[j]) : (s[j] >= '0' && s[j] <= '9' ? s[j] - '0' : -1);
    if (d < 0)
      break;
    // Once saturated, the value stays at 0x110000 however many digits follow, so a long number
    // cannot wrap round to a valid character.
    v = std::min<uint64_t>(v * (hex ? 16 : 10) + d, 0x110000);  // saturate past the last plane
  }
  if (j == digits)
    return 0;
  if (j < s.size() && s[j] == ';')
    j++;
  char32_t cp = static_cast<char32_t>(v);
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    cp = 0xFFFD;
  appendUtf8(out, windows1252(cp));
  return j - i;
}

// A named reference at s[i] == '&': the longest table name that the text
// continues with. Returns the bytes consumed, 0 when none matches.
size_t namedRef(std::string_view s, size_t i, std::string& out) {
  size_t end = i + 1;
  while (end < s.size() && end - i - 1 < kLongestEntity && isAlnum(s[end]))
    end++;
  if (end < s.size() && s[end] == ';')
    end++;
  // Tries shorter and shorter prefixes. For "&notit;" the candidates shrink from "notit;" to
  // "not", which matches; 4 bytes are consumed and "it;" remains as text.
  for (size_t len = end - i - 1; len > 0; len--) {
    if (const Entity* e = findEntity(s.substr(i + 1, len))) {
      out.append(e->value);
      return len + 1;
    }
  }
  return 0;
}

RE2::Options bytewise() {
  // The tag patterns only name ASCII, so matching bytes (Latin-1) finds the
  // same tags in valid UTF-8 and still finds them around invalid bytes.
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& tagPattern() {
  // The class also matches line breaks, so a tag may span lines. A "<" with no later ">" is left
  // in place.
  static const RE2 re("<[^>]*>", bytewise());
  return re;
}

}  // namespace

// A single pass: decoded output is not scanned again, so "&amp;lt;" gives "&lt;" and not "<".
std::string decodeEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    size_t used = 0;
    if (amp + 1 < s.size()) {
      used = s[amp + 1] == '#' ? numericRef(s, amp, out) : namedRef(s, amp, out);
    }
    if (used == 0) {
      out += '&';
      used = 1;
    }
    i = amp + used;
  }
  return out;
}

std::string stripTags(std::string_view markup) {
  std::string s(markup);
  RE2::GlobalReplace(&s, tagPattern(), "");
  return std::string(trimUnicode(decodeEntities(s)));
}

PageText htmlToText(std::string_view html) {
  static const RE2 h1("(?is)<h1[^>]*>(.*?)</h1>", bytewise());
  static const RE2 title("(?is)<title[^>]*>(.*?)</title>", bytewise());
  static const RE2 comment("(?s)<!--.*?-->", bytewise());
  // RE2 has no backreferences, so each element gets its own pattern to pair its start and end
  // tags. The "\b" keeps "head" from matching "<header>".
  static const std::vector<std::unique_ptr<RE2>> drops = [] {
    std::vector<std::unique_ptr<RE2>> v;
    for (const char* t :
         {"script", "style", "head", "noscript", "svg", "nav", "footer", "template", "math"}) {
      v.push_back(
          std::make_unique<RE2>(std::string("(?is)<") + t + "\\b.*?</" + t + ">", bytewise()));
    }
    return v;
  }();
  static const RE2 listItem("(?i)<li\\b[^>]*>", bytewise());
  static const RE2 cellEnd("(?i)</t[dh]>", bytewise());
  static const RE2 block(
      "(?i)</?(p|div|br|li|ul|ol|h[1-6]|tr|table|section|article|blockquote|pre|dd|dt|"
      "figcaption|hr)\\b[^>]*>",
      bytewise());
  // Not bytewise, unlike the others: U+00A0 is two bytes in UTF-8, and a Latin-1 pattern would
  // match the lone byte 0xA0 inside other characters. Line breaks are left out so that the block
  // structure survives.
  static const RE2 blanks("[ \\t\\f\\v\\r\\x{00a0}]+");
  static const RE2 manyBreaks("\\n\\s*\\n\\s*\\n+");

  PageText out;
  re2::StringPiece m;
  // Only the first h1 is tried; if it has no text, the title element is used.
  if (RE2::PartialMatch(html, h1, &m))
    out.title = stripTags(std::string_view(m.data(), m.size()));
  if (out.title.empty() && RE2::PartialMatch(html, title, &m))
    out.title = stripTags(std::string_view(m.data(), m.size()));

  std::string s(html);
  // Comments go first, so a "<script>" inside one cannot start a match that swallows real content.
  RE2::GlobalReplace(&s, comment, "");
  for (const auto& re : drops)
    RE2::GlobalReplace(&s, *re, " ");
  // Must run before block, which also matches "<li>" and would lose the "- ". Likewise cellEnd
  // must run before the remaining tags are deleted.
  RE2::GlobalReplace(&s, listItem, "\n- ");
  RE2::GlobalReplace(&s, cellEnd, " | ");
  RE2::GlobalReplace(&s, block, "\n");
  RE2::GlobalReplace(&s, tagPattern(), "");
  // Decoding comes before blanks, so that "&nbsp;" collapses with the spaces around it.
  s = decodeEntities(s);
  RE2::GlobalReplace(&s, blanks, " ");

  std::string joined;
  joined.reserve(s.size());
  std::string_view rest(s);
  for (bool first = true;; first = false) {
    size_t nl = rest.find('\n');
    if (!first)
      joined += '\n';
    joined.append(trimUnicode(rest.substr(0, nl)));
    if (nl == std::string_view::npos)
      break;
    rest.remove_prefix(nl + 1);
  }
  // Lines are trimmed by now, so a run of three or more breaks shrinks to two, which is one blank
  // line.
  RE2::GlobalReplace(&joined, manyBreaks, "\n\n");
  out.text = std::string(trimUnicode(joined));
  return out;
}

}  // namespace stash
