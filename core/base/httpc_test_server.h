#pragma once
// A raw HTTP/1.1 server on 127.0.0.1 for the client's tests: it does whatever
// the test's handler writes, well-behaved or not (cut bodies, stalls, early
// closes).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/strf.h"
#include "core/testkit/testkit.h"

namespace stash::httpc::testserver {

using std::chrono::milliseconds;

// One request as the test server read it.
struct Seen {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name)
        return v;
    }
    return {};
  }
  int count(std::string_view name) const {
    int k = 0;
    for (const auto& h : headers) {
      k += h.first == name;
    }
    return k;
  }
};

class RawServer;

// One accepted connection, handed to the test's handler on its own thread.
class Conn {
 public:
  Conn(RawServer& s, int fd) : s_(s), fd_(fd) {}
  // Reads one request head and its Content-Length body; false at the end.
  bool readRequest(Seen& out);
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Ends the connection with a FIN, as a server that closes early does.
  void close() { ::shutdown(fd_, SHUT_RDWR); }
  // Sleeps up to d; true when the server is stopping.
  bool waitStop(milliseconds d);
  int fd() const { return fd_; }

 private:
  RawServer& s_;
  int fd_;
  std::string in_;
};

// A raw HTTP/1.1 server on 127.0.0.1 that does whatever the handler writes,
// well-behaved or not. The destructor shuts every connection down and joins.
class RawServer {
 public:
  explicit RawServer(std::function<void(Conn&)> handler) : handler_(std::move(handler)) {
    lfd_ = testkit::listenLoopback(port_);
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~RawServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    ::shutdown(lfd_, SHUT_RDWR);
    acceptThread_.join();
    ::close(lfd_);
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    for (auto& t : threads_) {
      t.join();
    }
    for (int fd : fds_) {
      ::close(fd);
    }
  }

  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int accepted() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(fds_.size());
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  friend class Conn;

  void acceptLoop() {
    for (;;) {
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) {
        if (errno == EINTR)
          continue;
        return;
      }
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] {
        Conn c(*this, fd);
        handler_(c);
        c.close();
      });
    }
  }

  std::function<void(Conn&)> handler_;
  int lfd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::vector<Seen> seen_;
  std::thread acceptThread_;
};

inline bool Conn::readRequest(Seen& out) {
  size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0)
      return false;
    in_.append(buf, static_cast<size_t>(n));
  }
  out = Seen{};
  std::string_view head(in_.data(), end);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view h = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos)
      continue;
    out.headers.emplace_back(toLower(h.substr(0, colon)), trimSpace(h.substr(colon + 1)));
  }
  in_.erase(0, end + 4);
  long long length = 0;
  parseInt(out.header("content-length"), length);
  while (in_.size() < static_cast<size_t>(length)) {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0)
      return false;
    in_.append(buf, static_cast<size_t>(n));
  }
  out.body = in_.substr(0, static_cast<size_t>(length));
  in_.erase(0, static_cast<size_t>(length));
  std::lock_guard lock(s_.mu_);
  s_.seen_.push_back(out);
  return true;
}

inline bool Conn::waitStop(milliseconds d) {
  std::unique_lock lock(s_.mu_);
  return s_.cv_.wait_for(lock, d, [&] { return s_.stopping_; });
}

}  // namespace stash::httpc::testserver
