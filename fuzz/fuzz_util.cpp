/*
 * Gives fuzz targets a temporary folder, created on first use and removed at exit, a minimal kit
 * inside it, and a way to leave the network.
 */
#include "fuzz/fuzz_util.h"

#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace stash::fuzz {

const std::string& scratchDir() {
  // Never destroyed: the exit handler that removes the folder runs after the
  // static destructors.
  static const std::string* dir = [] {
    // mkdtemp replaces the X's in place, so t then holds the real path.
    std::string t = (std::filesystem::temp_directory_path() / "stashd-fuzz-XXXXXX").string();
    if (!::mkdtemp(t.data()))
      std::abort();
    auto* kept = new std::string(t);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    return kept;
  }();
  return *dir;
}

const std::string& kitRoot() {
  static const std::string root = [] {
    std::string r = scratchDir() + "/kit";
    std::filesystem::create_directories(r + "/state");
    std::ofstream(r + "/kit.json") << R"({"kit_version":1,"name":"fuzz kit","items":[]})";
    return r;
  }();
  return root;
}

// The result is ignored: if the system refuses a new network namespace, the run continues in the
// old one.
void leaveNetwork() {
  (void)::unshare(CLONE_NEWNET);
}

}  // namespace stash::fuzz
