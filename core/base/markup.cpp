/*
 * Escapes text for HTML and XML output. Both escapers take their references from the same switch,
 * but htmlEscape goes byte by byte and passes other bytes through, while xmlEscape decodes UTF-8
 * first, since it has to judge whole characters.
 */
#include "core/base/markup.h"

#include "core/base/utf8.h"

namespace stash {

namespace {

// The reference of one of the five markup characters, or nullptr.
const char* markupRef(char32_t c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    default:
      return nullptr;
  }
}

bool xmlAllowed(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Single bytes are enough here: the five markup characters are ASCII, and the bytes of longer
  // UTF-8 sequences are all 0x80 or above.
  for (char c : text) {
    if (const char* ref = markupRef(static_cast<unsigned char>(c)))
      out += ref;
    else
      out += c;
  }
  return out;
}

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const utf8Char u = decodeUtf8(text, i);
    // A length of 0 marks a byte that does not decode. Stepping over just that byte keeps the loop
    // moving, so a trailing E2 82 becomes two U+FFFD.
    const size_t n = u.len ? u.len : 1;
    if (const char* ref = markupRef(u.cp); u.len && ref) {
      out += ref;
    } else if (u.len && (u.cp == '\t' || u.cp == '\n' || u.cp == '\r')) {
      out += u.cp == '\t' ? "&#x9;" : u.cp == '\n' ? "&#xA;" : "&#xD;";
    } else if (!u.len || u.cp == kReplacementChar || !xmlAllowed(u.cp)) {
      appendUtf8(out, kReplacementChar);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace stash
