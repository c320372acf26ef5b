#pragma once
// A file kept parsed while it stays the same file: the value is reused while
// the file's identity (device, inode, size, modification and change times to
// the nanosecond) is unchanged, so every answer equals a fresh read. A file
// changed within the last kRacyWindow is read afresh every time: a file
// system with coarse timestamps (FAT keeps two seconds) could otherwise give
// a same-size edit the old identity.

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/error.h"

namespace stash::fsx {

struct fileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const fileIdentity& o) const;
};
fileIdentity identityOf(const struct stat& st);

inline constexpr auto kRacyWindow = std::chrono::seconds(3);

// The file's text with its identity; stable is false when the file changed
// while it was read or too recently to be told apart from a later edit.
struct identifiedText {
  std::string text;
  fileIdentity id;
  bool stable = false;
};
Result<identifiedText> readIdentified(const std::string& path,
                                      std::chrono::nanoseconds racyWindow = kRacyWindow);

// The parsed value of one file. Thread-safe: the lock is held only to copy or
// swap the pointer to an immutable entry, never while reading or parsing.
template <class T>
class parsedFile {
 public:
  using Parse = std::function<Result<T>(const std::string& text)>;

  // The value of path as parse makes it from the file's current content.
  // Errors (the file's or the parser's) are returned and not kept.
  Result<std::shared_ptr<const T>> load(const std::string& path, const Parse& parse) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      auto e = entry();
      if (e && e->path == path && e->id == identityOf(st))
        return e->value;
    }
    auto file = readIdentified(path, racyWindow);
    if (!file)
      return std::unexpected(file.error());
    auto parsed = parse(file->text);
    if (!parsed)
      return std::unexpected(parsed.error());
    auto value = std::make_shared<const T>(std::move(*parsed));
    if (file->stable)
      store(std::make_shared<const Entry>(Entry{path, file->id, value}));
    else
      forget();
    return value;
  }

  // Drops the kept value, so the next load reads the file.
  void forget() { store(nullptr); }

  // Tests shorten it to see the identity test alone.
  std::chrono::nanoseconds racyWindow = kRacyWindow;

 private:
  struct Entry {
    std::string path;
    fileIdentity id;
    std::shared_ptr<const T> value;
  };
  std::shared_ptr<const Entry> entry() const {
    std::lock_guard lock(mu_);
    return entry_;
  }
  void store(std::shared_ptr<const Entry> e) {
    std::lock_guard lock(mu_);
    entry_.swap(e);
  }  // the old entry is released after the lock

  mutable std::mutex mu_;
  std::shared_ptr<const Entry> entry_;
};

}  // namespace stash::fsx
