/*
 * Keeps paths inside a base folder in two stages. safeJoin and kitDest judge the path as text,
 * while insideRealRoot asks the file system where symbolic links really lead.
 */
#include "core/safe_join.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/fs.h"
#include "core/base/strf.h"

namespace stash {

Result<std::string> safeJoin(std::string_view base, std::string_view rel) {
  auto refuse = [&] { return fail(ErrorKind::badInput, "unsafe path " + quote(rel)); };
  // A NUL byte would cut the path short at the system call.
  if (rel.find('\0') != std::string_view::npos || base.find('\0') != std::string_view::npos)
    return refuse();
  if (!rel.empty() && rel.front() == '/')
    return refuse();
  std::string cleaned = cleanFilePath(rel);
  // Cleaning leaves ".." only at the front: "a/../b" becomes "b", but "a/../../x" becomes "../x"
  // and is refused.
  if (startsWith(cleaned, ".."))
    return refuse();
  std::string joined = cleanFilePath(std::string(base) + "/" + cleaned);
  if (isWithin(fsx::absolutePath(base), fsx::absolutePath(joined)))
    return joined;
  return refuse();
}

Result<std::string> kitDest(std::string_view root, std::string_view dest) {
  auto joined = safeJoin(root, dest);
  if (!joined)
    return joined;
  // Cleaned and lowered first, so "x/../KIT.json" is caught as "kit.json", while "states/a"
  // passes.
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
  // Copied because buf is reused for the second realpath.
  const std::string realRoot = buf;
  // The deepest part of the folder that exists decides where new folders
  // and the file itself end up.
  std::string dir = cleanFilePath(path);
  for (;;) {
    auto slash = dir.rfind('/');
    // A relative path with no slash left belongs to the current folder.
    if (slash == std::string::npos) {
      dir = ".";
      break;
    }
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    struct stat st {};
    // lstat also finds a link whose target is missing. The walk stops there, realpath fails, and
    // the path is refused instead of the link being skipped.
    if (::lstat(dir.c_str(), &st) == 0 || dir == "/")
      break;
  }
  if (!::realpath(dir.c_str(), buf))
    return refuse();
  const std::string real = buf;
  if (isWithin(realRoot, real))
    return {};
  return refuse();
}

}  // namespace stash
