/*
 * Cleans and compares paths as text alone, without asking the file system, so symbolic links are
 * not resolved. isWithin relies on clean input: it compares prefixes and would take "/k/../x" as
 * lying below "/k".
 */
#include "core/base/paths.h"

#include <vector>

namespace stash {

std::string cleanFilePath(std::string_view p) {
  if (p.empty())
    return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos)
      j = p.size();
    std::string_view el = p.substr(i, j - i);
    if (el.empty() || el == ".") {
      // dropped
    } else if (el == "..") {
      // A kept ".." must not be cancelled by the next one: "a/../../x" drops "a", keeps the second
      // ".." and gives "../x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k)
      out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

bool isWithin(std::string_view base, std::string_view path) {
  if (!path.starts_with(base))
    return false;
  // "/k" holds "/k" and "/k/x", not "/kx".
  return path.size() == base.size() || base == "/" || path[base.size()] == '/';
}

}  // namespace stash
