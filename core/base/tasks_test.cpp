/*
 * Checks that a stoppable sleep ends early on a stop request, and that shared work is done exactly
 * once per item with zero, one or three helpers.
 */
#include "core/base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>

namespace stash {
namespace {

using namespace std::chrono_literals;

TEST(SleepFor, EndsAtOnceWhenStopped) {
  std::stop_source src;
  auto start = std::chrono::steady_clock::now();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    src.request_stop();
  });
  EXPECT_FALSE(sleepFor(src.get_token(), 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(sleepFor(src.get_token(), 10s)) << "a fired token ends the next wait too";
  EXPECT_TRUE(sleepFor(std::stop_token{}, 1ms));
}

TEST(RunShared, EveryItemOnceWhateverTheHelpers) {
  for (size_t helpers : {0u, 1u, 3u}) {
    std::atomic<size_t> next = 0;
    std::vector<std::atomic<int>> seen(1000);
    runShared(helpers, [&] {
      // The atomic counter hands out each index once, so a thread that arrives late finds no work
      // and leaves.
      for (size_t i; (i = next++) < seen.size();)
        seen[i]++;
    });
    for (auto& s : seen)
      ASSERT_EQ(s.load(), 1) << helpers;
  }
}

}  // namespace
}  // namespace stash
