// The disconnect monitor: one poll thread over the sockets of running
// handlers.

#include <sys/socket.h>

#include "core/base/http_conn.h"

namespace stash::http::detail {

uint64_t Monitor::watch(int fd, std::stop_source s) {
  std::lock_guard lock(mu_);
  if (quit_)
    return 0;
  if (!thread_.joinable())
    thread_ = std::thread([this] { run(); });
  uint64_t id = next_++;
  entries_.emplace(id, Entry{fd, std::move(s)});
  cv_.notify_all();
  return id;
}

void Monitor::unwatch(uint64_t id) {
  if (id == 0)
    return;
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

void Monitor::stop() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
  if (thread_.joinable())
    thread_.detach();
}

void Monitor::run() {
  std::unique_lock lock(mu_);
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  while (!quit_) {
    if (entries_.empty()) {
      cv_.wait(lock, [&] { return quit_ || !entries_.empty(); });
      continue;
    }
    fds.clear();
    ids.clear();
    for (const auto& [id, e] : entries_) {
#ifdef POLLRDHUP
      fds.push_back(pollfd{e.fd, POLLRDHUP, 0});
#else
      fds.push_back(pollfd{e.fd, POLLIN, 0});
#endif
      ids.push_back(id);
    }
    lock.unlock();
    // Entries added meanwhile wait for the next tick; a socket closed
    // meanwhile shows as POLLNVAL and its entry is already gone.
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(kMonitorTick.count()));
    lock.lock();
    if (n <= 0)
      continue;
    std::vector<std::stop_source> fire;
    for (size_t i = 0; i < fds.size(); i++) {
      short ev = fds[i].revents;
      if (ev == 0 || (ev & POLLNVAL))
        continue;
      auto it = entries_.find(ids[i]);
      if (it == entries_.end())
        continue;
      bool gone = ev & (POLLHUP | POLLERR);
#ifdef POLLRDHUP
      gone = gone || (ev & POLLRDHUP);
#else
      if (!gone && (ev & POLLIN)) {
        char c;
        ssize_t k = ::recv(it->second.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        gone = k == 0;
        // Data is the next pipelined request: nothing more to learn here.
        if (k > 0) {
          entries_.erase(it);
          continue;
        }
      }
#endif
      if (gone) {
        fire.push_back(it->second.stop);
        entries_.erase(it);
      }
    }
    // Stop callbacks run here; never under our lock.
    lock.unlock();
    for (auto& s : fire)
      s.request_stop();
    lock.lock();
  }
}

}  // namespace stash::http::detail
