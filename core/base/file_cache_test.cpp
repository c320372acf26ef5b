#include "core/base/file_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/testkit/testkit.h"

namespace stash::fsx {
namespace {

// A cache whose parser counts its calls, over one file in a temp folder.
struct counted {
  testkit::TempDir tmp;
  std::string path = tmp / "kit.json";
  parsedFile<std::string> cache;
  int parses = 0;
  parsedFile<std::string>::Parse parse = [this](const std::string& text) -> Result<std::string> {
    parses++;
    if (text == "broken")
      return fail("does not parse");
    return text;
  };
  std::string load() {
    auto v = cache.load(path, parse);
    return v ? **v : "error: " + v.error().message;
  }
};

// Sets the modification time, which also moves the change time to now.
void setMtime(const std::string& path, long sec, long nsec) {
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Overwrites the file in place: same inode, same size unless text differs.
void overwrite(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "r+");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

TEST(ParsedFile, KeptWhileTheIdentityHoldsAndReadAgainWhenAnyPartChanges) {
  counted c;
  c.cache.racyWindow = std::chrono::nanoseconds(0);  // the identity test alone
  testkit::writeFile(c.path, "alpha");
  setMtime(c.path, 1'000'000'000, 1);
  EXPECT_EQ(c.load(), "alpha");
  EXPECT_EQ(c.load(), "alpha");
  EXPECT_EQ(c.parses, 1);

  // In place, same size, the modification time differing only in its
  // nanoseconds.
  overwrite(c.path, "bravo");
  setMtime(c.path, 1'000'000'000, 2);
  EXPECT_EQ(c.load(), "bravo");
  EXPECT_EQ(c.parses, 2);

  // Renamed over: a new inode, though size and times are the same.
  testkit::writeFile(c.path + ".new", "carol");
  setMtime(c.path + ".new", 1'000'000'000, 2);
  ASSERT_EQ(std::rename((c.path + ".new").c_str(), c.path.c_str()), 0);
  EXPECT_EQ(c.load(), "carol");
  EXPECT_EQ(c.parses, 3);

  // Errors are returned and not kept; the file's return is seen.
  std::remove(c.path.c_str());
  EXPECT_EQ(c.load().rfind("error: open ", 0), 0u);
  testkit::writeFile(c.path, "broken");
  EXPECT_EQ(c.load(), "error: does not parse");
  testkit::writeFile(c.path, "delta");
  EXPECT_EQ(c.load(), "delta");
  c.cache.forget();
  EXPECT_EQ(c.load(), "delta");
  EXPECT_EQ(c.parses, 6);
}

// With the default window a file just written is read every time, so an
// in-place edit of the same size within the file system's timestamp
// granularity is still seen.
TEST(ParsedFile, RecentlyChangedFileIsReadAfreshEveryTime) {
  counted c;
  testkit::writeFile(c.path, "alpha");
  EXPECT_EQ(c.load(), "alpha");
  overwrite(c.path, "bravo");
  EXPECT_EQ(c.load(), "bravo");
  overwrite(c.path, "carol");
  EXPECT_EQ(c.load(), "carol");
  EXPECT_EQ(c.parses, 3);
}

TEST(ParsedFile, ConcurrentReadersSeeOneOfTheWrittenValues) {
  counted c;
  c.cache.racyWindow = std::chrono::nanoseconds(0);
  testkit::writeFile(c.path, "v0");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  // A parser without the counter, which is not for sharing across threads.
  parsedFile<std::string>::Parse parse = [](const std::string& t) -> Result<std::string> {
    return t;
  };
  for (int i = 0; i < 4; i++) {
    readers.emplace_back([&] {
      while (!stop) {
        auto v = c.cache.load(c.path, parse);
        if (!v || (*v)->empty() || (**v)[0] != 'v')
          bad++;
      }
    });
  }
  for (int k = 1; k <= 200; k++) {
    testkit::writeFile(c.path + ".tmp", "v" + std::to_string(k));
    std::rename((c.path + ".tmp").c_str(), c.path.c_str());
  }
  stop = true;
  for (auto& t : readers)
    t.join();
  EXPECT_EQ(bad, 0);
  auto last = c.cache.load(c.path, parse);
  ASSERT_TRUE(last);
  EXPECT_EQ(**last, "v200");
}

}  // namespace
}  // namespace stash::fsx
