#pragma once
// Waiting and working in parallel, one rule each for the whole daemon:
// every wait ends at once when its stop token fires, and every pool of
// threads copes with a thread that cannot be started by doing that work on
// the threads it has (the calling one at least), never by failing or
// throwing.

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

namespace stash {

// Waits d, or until stop fires. True when the whole time passed; false when
// stop fired (before or during the wait).
bool sleepFor(std::stop_token stop, std::chrono::steady_clock::duration d);
// The same up to a point in time.
bool sleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point t);

// Starts up to n threads running fn and returns those that started: a thread
// that cannot be started ends the starting, and the caller's work must be
// shared by fewer. The threads are joined when the vector goes.
std::vector<std::jthread> startThreads(size_t n, const std::function<void()>& fn);

// Runs work on this thread and on up to helpers more at once, and returns
// when all of them have returned. work takes its share of a common queue
// itself (an atomic index), so fewer threads only make it slower.
void runShared(size_t helpers, const std::function<void()>& work);

// Runs every job, each on a thread of its own, and returns when all are done.
// A job whose thread cannot be started runs on this thread.
void runEach(const std::vector<std::function<void()>>& jobs);

}  // namespace stash
