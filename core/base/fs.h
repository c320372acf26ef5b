#pragma once
// File helpers with errors as values.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace stash::fsx {

// The whole file. Error "open <path>: <cause>" (ErrorKind::notFound when it
// does not exist).
Result<std::string> readFile(const std::string& path);
// The rest of an open file; sizeHint reserves room. Error "read <path>: ...".
Result<std::string> readRest(int fd, std::string_view path, size_t sizeHint = 0);

// Writes data to path + ".tmp" with the given mode, flushes it, and renames it
// over path, so readers see the old or the new file, never a mix. The parent
// folder is created (0755) when missing.
Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644,
                       bool sync = false);

// Creates the folder and its parents with mode 0755.
Status mkdirAll(const std::string& path);

bool exists(const std::string& path);  // any entry, links not followed
bool isDir(const std::string& path);
bool isFile(const std::string& path);  // regular file (links followed)
// exists() && !isDir(), with one system call unless path is a link.
bool existsNotDir(const std::string& path);

// Bytes an unprivileged writer may still use on the file system holding path.
Result<long long> freeBytes(const std::string& path);

// Names of the entries of a folder, sorted; empty when unreadable.
std::vector<std::string> listDir(const std::string& path);

// The folder part and the last element of a slash-separated path.
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);
// The last element's extension as written, from its last "." on ("" when
// the name has none): "a/b.tar.GZ" gives ".GZ".
std::string_view extension(std::string_view path);

// Absolute form against the current folder (lexical).
std::string absolutePath(std::string_view path);

// A file descriptor, closed when the object goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset();

 private:
  int fd_;
};

// Exactly n bytes at offset (positioned reads, so threads may share fd).
// Errors: "read <what>: <cause>", or "read <what>: unexpected end of file"
// when the file ends first.
Result<std::string> readAt(int fd, uint64_t offset, size_t n, std::string_view what);

// Writes all of data at offset. Error "write <what>: <cause>" (errno kept in
// the message; ENOSPC as the system words it).
Status writeAt(int fd, uint64_t offset, std::string_view data, std::string_view what);

}  // namespace stash::fsx
