#include "core/safe_join.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "core/base/strf.h"

namespace stash {

std::string cleanFilePath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    if (el.empty() || el == ".") {
      // dropped
    } else if (el == "..") {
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
    if (k) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

namespace {

std::string absolute(const std::string& p) {
  if (!p.empty() && p.front() == '/') return cleanFilePath(p);
  char buf[4096];
  std::string cwd = ::getcwd(buf, sizeof buf) ? buf : "/";
  return cleanFilePath(cwd + "/" + p);
}

}  // namespace

Result<std::string> safeJoin(std::string_view base, std::string_view rel) {
  auto refuse = [&] { return fail(ErrorKind::badInput, "unsafe path " + quote(rel)); };
  // A NUL byte would cut the path short at the system call.
  if (rel.find('\0') != std::string_view::npos || base.find('\0') != std::string_view::npos)
    return refuse();
  if (!rel.empty() && rel.front() == '/') return refuse();
  std::string cleaned = cleanFilePath(rel);
  if (startsWith(cleaned, "..")) return refuse();
  std::string joined = cleanFilePath(std::string(base) + "/" + cleaned);
  std::string absBase = absolute(std::string(base));
  std::string absJoined = absolute(joined);
  if (absJoined == absBase || startsWith(absJoined, absBase == "/" ? "/" : absBase + "/"))
    return joined;
  return refuse();
}

Result<std::string> kitDest(std::string_view root, std::string_view dest) {
  auto joined = safeJoin(root, dest);
  if (!joined)
    return joined;
  const std::string rel = toLower(cleanFilePath(dest));
  if (rel == "kit.json" || rel == "state" || startsWith(rel, "state/"))
    return fail(ErrorKind::badInput, "unsafe path " + quote(dest));
  return joined;
}

Status insideRealRoot(const std::string& root, const std::string& path, std::string_view rel) {
  auto refuse = [&] { return fail(ErrorKind::badInput, "unsafe path " + quote(rel)); };
  char buf[PATH_MAX];
  if (!::realpath(root.c_str(), buf))
    return refuse();
  const std::string realRoot = buf;
  // The deepest part of the folder that exists decides where new folders
  // and the file itself end up.
  std::string dir = cleanFilePath(path);
  for (;;) {
    auto slash = dir.rfind('/');
    if (slash == std::string::npos) {
      dir = ".";
      break;
    }
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 || dir == "/")
      break;
  }
  if (!::realpath(dir.c_str(), buf))
    return refuse();
  const std::string real = buf;
  if (real == realRoot || startsWith(real, realRoot == "/" ? "/" : realRoot + "/"))
    return {};
  return refuse();
}

}  // namespace stash
