// File operations of unpacking: member files, links that stay inside, and
// the copy used where the file system cannot link.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/base/fs.h"
#include "core/base/strf.h"
#include "core/safe_join.h"
#include "fetch/archive.h"
#include "fetch/fetcher.h"

namespace stash {

// Compares as text, so path must be spelled with base in front; one that is not passes unchecked.
// For base /k/s and path /k/s/a/b/c it tests /k/s/a, then /k/s/a/b, and /k/s/a/b/c only with self.
Status noLinkBetween(const std::string& base, const std::string& path, std::string_view name,
                     bool self) {
  if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0)
    return {};
  size_t pos = base.size();
  while (pos < path.size()) {
    size_t next = path.find('/', pos + 1);
    if (next == std::string::npos) {
      if (!self)
        break;
      next = path.size();
    }
    std::string prefix = path.substr(0, next);
    struct stat st {};
    // lstat reports on the link itself; stat would follow it and hide it.
    if (::lstat(prefix.c_str(), &st) != 0)
      break;  // nothing below it exists yet
    if (S_ISLNK(st.st_mode)) {
      return fail(ErrorKind::badInput,
                  strf("unsafe path %s: through symbolic link %s", quote(name).c_str(),
                       quote(prefix.substr(base.size() + 1)).c_str()));
    }
    pos = next;
  }
  return {};
}

Status writeFile(const std::string& path, const ContentReader& content, unsigned perm) {
  if (auto st = fsx::mkdirAll(fsx::dirName(path)); !st)
    return st;
  // A link left at path by an earlier member is replaced, not written through.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    ::unlink(path.c_str());
  // O_NOFOLLOW makes the open fail if a link is at path after all. The mode counts only for a new
  // file, less the umask: 0444 is asked for as 0644.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                  (perm & 07777) | 0600);
  if (fd < 0)
    return std::unexpected(sysError("open " + path, errno));
  auto buf = std::make_unique<char[]>(kCopyBuffer);
  for (;;) {
    auto n = content(buf.get(), kCopyBuffer);
    // The part written so far stays at path for the caller to discard.
    if (!n) {
      ::close(fd);
      return std::unexpected(n.error());
    }
    if (*n == 0)
      break;
    const char* p = buf.get();
    size_t left = *n;
    // write may take less than it was given: with 1000 bytes left and 600 taken, p moves on by 600
    // and 400 remain.
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR)
          continue;
        int e = errno;
        ::close(fd);
        return std::unexpected(sysError("write " + path, e));
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0)
    return std::unexpected(sysError("close " + path, errno));
  return {};
}

// Writes through writeFile, so parent folders are made and a link at target is replaced.
Status copyFile(const std::string& source, const std::string& target) {
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(sysError("open " + source, errno));
  struct stat st {};
  // Asks the open descriptor, so the permission bits and the content come from the same file.
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(sysError("stat " + source, e));
  }
  auto reader = [&](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t r = ::read(fd, buf, n);
      if (r >= 0)
        return static_cast<size_t>(r);
      if (errno != EINTR)
        return std::unexpected(sysError("read " + source, errno));
    }
  };
  auto out = writeFile(target, reader, st.st_mode & 0777);
  ::close(fd);
  return out;
}

// Checks the target as text, so it need not exist yet. With base /k/s and a link /k/s/a/l, "../b"
// gives /k/s/b and is accepted, while "../../x" gives /k/x and is refused. Where other links
// really lead is left to dropEscapingLinks.
Status makeSymlink(const std::string& base, const std::string& linkPath,
                   const std::string& target) {
  if (startsWith(target, "/"))
    return fail(ErrorKind::badInput, "absolute link target " + quote(target));
  std::string resolved = cleanFilePath(fsx::dirName(linkPath) + "/" + target);
  // A link to the folder itself would let later members write through it.
  const std::string absBase = fsx::absolutePath(base), absResolved = fsx::absolutePath(resolved);
  if (absResolved == absBase || !isWithin(absBase, absResolved))
    return fail(ErrorKind::badInput, "link escapes archive: " + quote(target));
  if (auto st = fsx::mkdirAll(fsx::dirName(linkPath)); !st)
    return st;
  ::remove(linkPath.c_str());
  // The relative text is stored as it came, so the link still holds after the staging folder is
  // renamed.
  if (::symlink(target.c_str(), linkPath.c_str()) == 0)
    return {};
  // File systems without links (FAT, exFAT) get a copy of the file.
  return copyFile(resolved, linkPath);
}

}  // namespace stash
