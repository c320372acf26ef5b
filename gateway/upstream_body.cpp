/*
 * Reads upstream answers as bounded error text or as a whole body, and measures JSON nesting in a
 * single pass without parsing, so that parseObject can refuse deep documents first.
 */
#include "gateway/upstream_body.h"

#include "gateway/exchange.h"

namespace stash::gateway {

std::string readErrorBody(httpc::Response& resp) {
  std::string out;
  char buf[16 * 1024];
  while (out.size() < kErrorBodyLimit) {
    auto n = resp.read(buf, std::min(sizeof buf, kErrorBodyLimit - out.size()));
    if (!n) {
      if (out.empty())
        out = n.error().message;
      break;
    }
    if (*n == 0)
      break;
    out.append(buf, *n);
  }
  return out;
}

gwResult<std::string> readWholeBody(httpc::Response& resp) {
  auto body = resp.readAll();
  if (!body)
    return failGw(502, "api_error", "bad upstream response: " + body.error().message);
  return std::move(*body);
}

// Only brackets outside strings count: [[1]] reaches depth 2, while ["[["] stays at 1.
bool nestingWithin(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (inString) {
      // Steps over the escaped character, so that \" does not end the string.
      if (c == '\\')
        i++;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > json::kMaxDepth)
          return false;
        break;
      case ']':
      case '}':
        depth--;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace stash::gateway
