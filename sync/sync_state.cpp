#include "sync/sync_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/base/tasks.h"
#include "sync/activity.h"
#include "sync/smart_sync.h"

namespace stash {

namespace {

// How often a turn held by another process is tried again.
constexpr auto kOtherProcessPoll = std::chrono::milliseconds(50);

std::mutex& stateMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void setupSync(Kit& kit) {
  (void)syncStateOf(kit);
  Kit* k = &kit;
  kit.hooks.logActivity = [k](std::string_view kind, std::string_view text) {
    logActivity(*k, kind, text);
  };
  kit.hooks.smartSyncLoop = [k](std::stop_token stop) { smartSyncLoop(*k, stop); };
}

syncState& syncStateOf(Kit& kit) {
  std::lock_guard lock(stateMu());
  if (!kit.syncs)
    kit.syncs = std::make_shared<syncState>();
  return *kit.syncs;
}

syncTurn::syncTurn(syncTurn&& other) noexcept : st_(other.st_), fd_(other.fd_) {
  other.st_ = nullptr;
  other.fd_ = -1;
}

syncTurn::~syncTurn() {
  if (fd_ >= 0)
    ::close(fd_);  // drops the advisory lock
  if (st_) {
    {
      std::lock_guard lock(st_->turnMu);
      st_->turnHeld = false;
    }
    st_->turnCv.notify_one();
  }
}

Result<syncTurn> takeSyncTurn(Kit& kit, std::stop_token stop) {
  syncState& st = syncStateOf(kit);
  {
    std::unique_lock lock(st.turnMu);
    if (!st.turnCv.wait(lock, stop, [&] { return !st.turnHeld; }))
      return fail(canceledError());
    st.turnHeld = true;
  }
  // From here the turn object releases what it holds on every path.
  syncTurn turn(&st, -1);
  int fd = ::open(kit.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return turn;  // no folder to lock: there is nothing another process could share
  turn.fd_ = fd;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      return turn;  // a file system without locks: this process's turn still holds
    if (!sleepFor(stop, kOtherProcessPoll))
      return fail(canceledError());
  }
  return turn;
}

}  // namespace stash
