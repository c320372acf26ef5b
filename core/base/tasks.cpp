#include "core/base/tasks.h"

#include <condition_variable>
#include <mutex>
#include <system_error>

namespace stash {

bool sleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point t) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, t, [] { return false; });
  return !stop.stop_requested();
}

bool sleepFor(std::stop_token stop, std::chrono::steady_clock::duration d) {
  return sleepUntil(std::move(stop), std::chrono::steady_clock::now() + d);
}

std::vector<std::jthread> startThreads(size_t n, const std::function<void()>& fn) {
  std::vector<std::jthread> out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    try {
      out.emplace_back(fn);
    } catch (const std::system_error&) {
      break;  // no thread to be had now: the ones started do the rest
    }
  }
  return out;
}

void runShared(size_t helpers, const std::function<void()>& work) {
  auto threads = startThreads(helpers, work);
  work();
}  // joins the helpers

void runEach(const std::vector<std::function<void()>>& jobs) {
  std::vector<std::jthread> threads;
  threads.reserve(jobs.size());
  for (const auto& job : jobs) {
    try {
      threads.emplace_back(job);
    } catch (const std::system_error&) {
      job();  // rather late than lose what the job would have given
    }
  }
}  // joins every thread

}  // namespace stash
