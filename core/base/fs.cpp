/*
 * Wraps POSIX file calls so that failures come back as values: errno becomes an error naming the
 * operation and its subject, while the yes/no tests and listDir turn failure into false or an
 * empty list. readFile opens the file and leaves the loop to readRest; writeFileAtomic prepares
 * the parent folder through dirName and mkdirAll before it writes. dirName, baseName and extension
 * work on the text alone. The calls share no state.
 */
#include "core/base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/base/paths.h"

namespace stash::fsx {

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok())
    return std::unexpected(sysError("open " + path, errno));
  return readRest(fd.get(), path);
}

Result<std::string> readRest(int fd, std::string_view path, size_t sizeHint) {
  std::string out;
  out.reserve(sizeHint);
  char buf[65536];
  // A short read is not the end of the file; only a return of 0 is, so the loop asks again after
  // every piece.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(sysError("read " + std::string(path), errno));
    }
    if (n == 0)
      break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status mkdirAll(const std::string& path) {
  if (path.empty())
    return {};
  std::string cur;
  size_t i = 0;
  // Creates each prefix in turn: "/a/b" gives "", "/a" and "/a/b", and the empty one is skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos)
      j = path.size();
    cur = path.substr(0, j);
    if (!cur.empty() && ::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(sysError("mkdir " + cur, errno));
    }
    i = j + 1;
  }
  // EEXIST is accepted above even when the entry is a plain file, so the result is tested here.
  if (!isDir(path))
    return fail("mkdir " + path + ": not a directory");
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode, bool sync) {
  if (auto st = mkdirAll(dirName(path)); !st)
    return st;
  // Beside the target, so that the rename stays within one file system.
  std::string tmp = path + ".tmp";
  // The umask can cut the mode given here; fchmod below applies it in full.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0)
    return std::unexpected(sysError("open " + tmp, errno));
  // The mode of an existing tmp file is not changed by open.
  ::fchmod(fd, mode);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      // Saved first because close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(sysError("write " + tmp, e));
    }
    off += static_cast<size_t>(n);
  }
  // Must precede the rename, so that the new name does not appear before its data is on disk.
  if (sync && ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(sysError("sync " + tmp, e));
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(sysError("close " + tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(sysError("rename " + tmp + " " + path, e));
  }
  return {};
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool existsNotDir(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return false;
  if (!S_ISLNK(st.st_mode))
    return !S_ISDIR(st.st_mode);
  // A link is judged by its target; a dangling one has none, so it counts as existing and not a
  // folder.
  return !isDir(path);
}

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<long long> freeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0)
    return std::unexpected(sysError("statfs " + path, errno));
  // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4096000.
  return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = ::opendir(path.c_str());
  if (!d)
    return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..")
      continue;
    out.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// "a/b" gives "a", "/a" gives "/" and "a" gives ".". A trailing slash is not stripped: "a/b/"
// gives "a/b".
std::string dirName(std::string_view path) {
  auto p = path.rfind('/');
  if (p == std::string_view::npos)
    return ".";
  if (p == 0)
    return "/";
  return std::string(path.substr(0, p));
}

// Trailing slashes are dropped first, so "a/b/" gives "b"; "/" gives an empty string.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  auto p = path.rfind('/');
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

// The result points into the caller's path and must not outlive it. The folder part is cut first,
// so "a.d/b" has no extension.
std::string_view extension(std::string_view path) {
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos)
    path.remove_prefix(slash + 1);
  size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : path.substr(dot);
}

std::string absolutePath(std::string_view path) {
  std::string p(path);
  if (p.empty() || p.front() != '/') {
    char buf[4096];
    // When the current folder cannot be read, the path is taken from the root.
    std::string cwd = ::getcwd(buf, sizeof buf) ? buf : "/";
    p = cwd + "/" + p;
  }
  return cleanFilePath(p);
}

void Fd::reset() {
  if (fd_ >= 0)
    ::close(fd_);
  // Marks the descriptor as gone, so a second reset or the destructor does not close it again.
  fd_ = -1;
}

Result<std::string> readAt(int fd, uint64_t offset, size_t n, std::string_view what) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // Continues after a short read: with 60 of 100 bytes in, it asks for 40 at offset + 60.
    ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(sysError("read " + std::string(what), errno));
    }
    if (r == 0)
      return fail("read " + std::string(what) + ": unexpected end of file");
    got += static_cast<size_t>(r);
  }
  return out;
}

// On failure the bytes written by earlier rounds stay in the file. Empty data succeeds without a
// system call.
Status writeAt(int fd, uint64_t offset, std::string_view data, std::string_view what) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w =
        ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(sysError("write " + std::string(what), errno));
    }
    done += static_cast<size_t>(w);
  }
  return {};
}

}  // namespace stash::fsx
