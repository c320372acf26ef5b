/*
 * Reads a file together with the identity it had, and judges whether that pair may be kept.
 * parsedFile compares the identity with a later stat and stores a value only when stable is true.
 */
#include "core/base/file_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/fs.h"

namespace stash::fsx {

namespace {

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::chrono::nanoseconds sinceEpoch(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

// ctime is compared too, as an edit that restores size and mtime still moves it.
bool fileIdentity::operator==(const fileIdentity& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && sameTime(mtime, o.mtime) &&
         sameTime(ctime, o.ctime);
}

fileIdentity identityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

Result<identifiedText> readIdentified(const std::string& path,
                                      std::chrono::nanoseconds racyWindow) {
  // The clock is read first: a change after it gets a later timestamp.
  const auto readAt = std::chrono::system_clock::now().time_since_epoch();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok())
    return std::unexpected(sysError("open " + path, errno));
  struct stat before {};
  // Taken from the open descriptor, so a file renamed over path cannot pair one file's identity
  // with another's text.
  if (::fstat(fd.get(), &before) != 0)
    return std::unexpected(sysError("stat " + path, errno));
  auto text = readRest(fd.get(), path, static_cast<size_t>(before.st_size));
  if (!text)
    return std::unexpected(text.error());
  identifiedText out;
  out.text = std::move(*text);
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0)
    return std::unexpected(sysError("stat " + path, errno));
  out.id = identityOf(before);
  const auto changed = std::max(sinceEpoch(before.st_mtim), sinceEpoch(before.st_ctim));
  // With the 3 s window, a change 2 s before readAt is unstable and one 4 s before is stable; a
  // timestamp in the future gives a negative age, hence unstable.
  out.stable = out.id == identityOf(after) &&
               static_cast<off_t>(out.text.size()) == before.st_size &&
               readAt - changed > racyWindow;
  return out;
}

}  // namespace stash::fsx
