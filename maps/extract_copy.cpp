/*
 * Downloads the planned chunks on a few threads and writes their blobs to the part file in order.
 * Workers claim chunk numbers from a shared counter and leave each result in that chunk's slot,
 * while copyChunks takes the slots from first to last. Since only the calling thread writes, and
 * without gaps, the length of the part file tells a later run where to resume.
 */
#include "maps/extract_copy.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/base/fs.h"
#include "core/base/strf.h"
#include "core/base/tasks.h"

namespace stash {

namespace {

// The download side: a fixed set of tasks taking chunks in order, each
// putting its result into the chunk's slot.
class downloads {
 public:
  downloads(std::stop_token stop, const rangeReader& rr, const std::vector<chunk>& chunks)
      : rr_(rr), chunks_(chunks), slots_(chunks.size()), link_(stop, [this] { quit(); }) {
    tasks_ = startThreads(std::min<size_t>(kExtractDownloads, chunks.size()), [this] { run(); });
  }
  ~downloads() {
    quit();
    // The workers use this object's members, so they must have ended before any of those is
    // destroyed.
    for (auto& t : tasks_)
      t.join();
  }

  // Stops handing out chunks and cancels the reads under way.
  void quit() {
    derived_.request_stop();
    cv_.notify_all();
  }

  // The result of chunk i once it is there; nullopt when stop fired first.
  std::optional<Result<std::string>> take(std::stop_token stop, size_t i) {
    if (tasks_.empty()) {
      // No thread could be started: this one reads each chunk in turn.
      if (stop.stop_requested())
        return std::nullopt;
      const chunk& c = chunks_[i];
      return rr_.read(derived_.get_token(), c.srcStart, c.srcEnd - c.srcStart);
    }
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return slots_[i].has_value(); }))
      return std::nullopt;
    // Emptying the slot frees the chunk's memory, so each chunk can be taken only once.
    auto r = std::move(slots_[i]);
    slots_[i].reset();
    return r;
  }

 private:
  void run() {
    const std::stop_token token = derived_.get_token();
    for (;;) {
      // The atomic increment gives every chunk to exactly one worker.
      const size_t i = next_++;
      if (i >= chunks_.size() || token.stop_requested())
        return;
      const chunk& c = chunks_[i];
      auto data = rr_.read(token, c.srcStart, c.srcEnd - c.srcStart);
      {
        std::lock_guard lock(mu_);
        slots_[i] = std::move(data);
      }
      cv_.notify_all();
    }
  }

  const rangeReader& rr_;
  const std::vector<chunk>& chunks_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::optional<Result<std::string>>> slots_;  // guarded by mu_
  std::atomic<size_t> next_{0};
  std::stop_source derived_;
  // Declared after derived_ and cv_, because the callback runs quit() during construction if stop
  // has already fired.
  std::stop_callback<std::function<void()>> link_;
  std::vector<std::jthread> tasks_;
};

}  // namespace

Status copyChunks(std::stop_token stop, const rangeReader& rr, const std::vector<blob>& blobs,
                  const std::vector<chunk>& chunks, copyPlan& cp,
                  const extractProgressFn& progress) {
  downloads dl(stop, rr, chunks);
  for (size_t i = 0; i < chunks.size(); i++) {
    auto r = dl.take(stop, i);
    if (!r)
      return std::unexpected(canceledError());
    if (!*r) {
      // Ends the other reads first; the sync then keeps the blobs written so far for a resume.
      dl.quit();
      ::fsync(cp.fd);
      return std::unexpected(r->error());
    }
    const std::string& data = **r;
    const chunk& c = chunks[i];
    for (size_t b = c.first; b < c.last; b++) {
      const blob& bl = blobs[b];
      // Turns a source offset into one within this chunk: data section at 1000, blob at 700 and
      // chunk start at 1500 give 200.
      const uint64_t at = cp.dataOffset + bl.src - c.srcStart;
      // A short answer still yields the blobs that arrived whole; the first incomplete one stops
      // the copy.
      if (at > data.size() || bl.length > data.size() - at) {
        dl.quit();
        ::fsync(cp.fd);
        return fail(ErrorKind::network,
                    strf("short range read %zu of %llu", data.size(),
                         static_cast<unsigned long long>(c.srcEnd - c.srcStart)));
      }
      if (auto st = fsx::writeAt(cp.fd, cp.position, std::string_view(data).substr(at, bl.length),
                                 cp.part);
          !st)
        return fail(permanentError(st.error()));
      cp.position += bl.length;
    }
    if (progress)
      progress(static_cast<long long>(cp.position), cp.total);
  }
  return {};
}

}  // namespace stash
