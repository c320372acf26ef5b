// URL text helpers of the library client.

#include <string>
#include <string_view>

#include "core/base/http.h"
#include "library/zim_client.h"

namespace stash {

namespace {

// Path-segment encoding: besides letters, digits and - _ . ~, the bytes
// $ & + : = @ stay as they are.
constexpr std::string_view kSegmentKeeps = "$&+:=@";

// A lone "." or ".." needs its own branch because the encoder leaves dots alone. In strict mode
// ".." becomes "%2E%2E", while "..a" is an ordinary name and goes to the encoder.
void appendSegment(std::string& out, std::string_view seg, bool strictDots) {
  if (strictDots && (seg == "." || seg == "..")) {
    for (size_t i = 0; i < seg.size(); i++)
      out += "%2E";
    return;
  }
  out += http::percentEncode(seg, kSegmentKeeps);
}

// Splits at each "/" and writes the slashes back itself, so they never reach the encoder. Empty
// segments survive: "/a//b" keeps all three slashes.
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

// Does not split: a "/" inside the segment is encoded as data, since kSegmentKeeps does not list
// it.
std::string escapeSegment(std::string_view segment) {
  std::string out;
  appendSegment(out, segment, true);
  return out;
}

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // After the first pair out holds at least "=", so even an empty key and value get their "&".
    if (!out.empty())
      out += '&';
    out += http::percentEncodeQuery(k);
    out += '=';
    out += http::percentEncodeQuery(v);
  }
  return out;
}

bool pathUnescape(std::string_view in, std::string& out) {
  std::string s;
  // Decodes into a local string, so out keeps its old value on failure.
  if (!http::percentDecode(in, s, false))
    return false;
  out = std::move(s);
  return true;
}

std::string entryURL(const kiwixBook& book, std::string_view path) {
  return book.contentPath + "/" + escapePath(path);
}

}  // namespace stash
