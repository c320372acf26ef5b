/*
 * Decides whether the network is up by trying the kit's probe targets in order until one accepts a
 * TCP connection. The answer and its time live in the Kit under onlineMu, where online() reads and
 * refreshes them and markOffline() overwrites them. The lock stays held while probing, so later
 * callers wait and then find a fresh answer.
 */
#include "core/online.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/http.h"

namespace stash {

bool tcpReachable(const std::string& hostPort, std::chrono::milliseconds limit) {
  std::string host, port;
  if (!http::splitHostPort(hostPort, host, port) || port.empty())
    return false;
  // The clock starts before the name lookup, and all addresses share it: with a 300 ms limit and
  // 200 ms gone, the next address waits at most 100 ms.
  auto deadline = std::chrono::steady_clock::now() + limit;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0)
    return false;
  bool ok = false;
  for (addrinfo* a = res; a && !ok; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0)
      continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1) {
        // A socket also becomes writable when its connection fails, so SO_ERROR has to tell
        // success from refusal.
        int err = 0;
        socklen_t len = sizeof err;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline)
      break;
  }
  freeaddrinfo(res);
  return ok;
}

bool online(Kit& kit) {
  if (kit.forceOffline)
    return false;
  std::lock_guard lock(kit.onlineMu);
  auto now = std::chrono::steady_clock::now();
  if (kit.onlineAt && now - *kit.onlineAt < kOnlineCacheLife)
    return kit.onlineVal;
  bool up = false;
  for (const auto& t : kit.probeTargets) {
    if (tcpReachable(t, kit.probeTimeout)) {
      up = true;
      break;
    }
  }
  kit.onlineVal = up;
  // Timed after the probe, so slow targets do not use up the cached answer's life.
  kit.onlineAt = std::chrono::steady_clock::now();
  return up;
}

void markOffline(Kit& kit) {
  std::lock_guard lock(kit.onlineMu);
  kit.onlineVal = false;
  kit.onlineAt = std::chrono::steady_clock::now();
}

}  // namespace stash
