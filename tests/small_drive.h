#pragma once
// A small file system for a kit in end-to-end tests: a tmpfs mounted in the
// test program's own mount namespace, so nobody else sees it.

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/base/strf.h"

namespace stash::testkit {

// Whether the test program runs in a mount namespace of its own (as root).
// It has to be made before any thread starts, hence at load time; every test
// program that includes this header gets one.
inline const bool kPrivateMounts = [] {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

// A tmpfs of the given size at dir, unmounted when the object goes.
class SmallDrive {
 public:
  SmallDrive(const std::string& dir, long long bytes) : dir_(dir) {
    std::filesystem::create_directories(dir);
    ok_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, strf("size=%lld", bytes).c_str()) == 0;
  }
  ~SmallDrive() {
    if (ok_)
      ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDrive(const SmallDrive&) = delete;
  SmallDrive& operator=(const SmallDrive&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

}  // namespace stash::testkit
