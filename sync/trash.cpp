// The dated trash: what a sync takes off the drive is moved, never deleted.

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "core/base/fs.h"
#include "core/base/strf.h"
#include "core/safe_join.h"
#include "core/status.h"
#include "sync/hub_sync.h"

namespace stash {

namespace {

// A rename that never replaces what is at to: false with errno EEXIST when
// something is there.
bool renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS)
    return false;
  // A file system without the flag: the test and the move are two steps, but
  // only the holder of the sync turn writes into the trash.
  if (fsx::exists(to)) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

constexpr int kMaxNameTries = 100;

}  // namespace

Result<std::string> moveToTrash(Kit& kit, std::string_view path, std::string_view stamp) {
  // Never the daemon's own state, nor anything a link leads to outside.
  auto full = kitDest(kit.root, path);
  if (!full)
    return fail(full.error());
  if (auto inside = insideRealRoot(kit.root, *full, path); !inside)
    return fail(inside.error());
  std::string rel = cleanFilePath(path);
  while (!rel.empty() && (rel.back() == '/' || rel.back() == '\\'))
    rel.pop_back();
  if (rel.empty() || rel == ".")
    return fail(ErrorKind::badInput, "unsafe path " + quote(path));
  std::string from = kit.root + "/" + rel;
  if (!fsx::exists(from))
    return std::string();
  const std::string target = kit.root + "/state/trash/" + std::string(stamp) + "/" + rel;
  if (auto st = fsx::mkdirAll(fsx::dirName(target)); !st)
    return fail(st.error());
  std::string to = target;
  for (int i = 1;; i++) {
    if (renameNoReplace(from, to))
      return relOrEmpty(kit.root, to);
    const int e = errno;
    if (e != EEXIST || i > kMaxNameTries)
      return fail(sysError("rename " + from + " " + to, e));
    to = target + "." + std::to_string(i);
  }
}

}  // namespace stash
