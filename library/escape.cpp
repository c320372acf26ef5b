// URL text helpers of the library client.

#include <string>
#include <string_view>

#include "core/base/strf.h"
#include "library/zim_client.h"

namespace stash {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Path-segment encoding: letters, digits and - _ . ~ $ & + : = @ stay.
bool keepInSegment(unsigned char c) {
  return isAlnum(c) ||
         std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

void appendSegment(std::string& out, std::string_view seg, bool strictDots) {
  if (strictDots && (seg == "." || seg == "..")) {
    for (size_t i = 0; i < seg.size(); i++)
      out += "%2E";
    return;
  }
  for (unsigned char c : seg) {
    if (keepInSegment(c)) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
}

std::string escapeSegments(std::string_view path, bool strictDots) {
  std::string out;
  out.reserve(path.size());
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    appendSegment(out, path.substr(start, slash == std::string_view::npos ? slash : slash - start),
                  strictDots);
    if (slash == std::string_view::npos)
      break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

}  // namespace

std::string escapePath(std::string_view path) {
  return escapeSegments(path, false);
}

std::string escapePathStrict(std::string_view path) {
  return escapeSegments(path, true);
}

std::string escapeSegment(std::string_view segment) {
  std::string out;
  appendSegment(out, segment, true);
  return out;
}

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  auto add = [&out](std::string_view s) {
    for (unsigned char c : s) {
      if (isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        appendEscaped(out, c);
      }
    }
  };
  for (const auto& [k, v] : pairs) {
    if (!out.empty())
      out += '&';
    add(k);
    out += '=';
    add(v);
  }
  return out;
}

bool pathUnescape(std::string_view in, std::string& out) {
  std::string s;
  s.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '%') {
      s += in[i];
      continue;
    }
    int hi = i + 1 < in.size() ? hexDigitValue(in[i + 1]) : -1;
    int lo = i + 2 < in.size() ? hexDigitValue(in[i + 2]) : -1;
    if (hi < 0 || lo < 0)
      return false;
    s += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  out = std::move(s);
  return true;
}

std::string entryURL(const kiwixBook& book, std::string_view path) {
  return book.contentPath + "/" + escapePath(path);
}

}  // namespace stash
