#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for the supervisor and proxy tests:
// it records each request and answers with a status chosen per request, or
// with raw response pieces sent one by one with pauses in between.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/testkit/testkit.h"

namespace stash::testing_upstream {

struct Piece {
  std::string bytes;
  std::chrono::milliseconds pauseBefore{0};
};

class FakeUpstream {
 public:
  // answer(head, body) gives the response pieces for one request; the
  // connection is closed after them.
  using Answer =
      std::function<std::vector<Piece>(const std::string& head, const std::string& body)>;

  explicit FakeUpstream(Answer answer) : answer_(std::move(answer)) {
    fd_ = testkit::listenLoopback(port_);
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeUpstream() {
    stop_ = true;
    thread_.join();
    for (auto& t : conns_)
      t.join();
    ::close(fd_);
  }

  // Answers with a bare status and an empty body.
  static Answer status(std::function<int()> code) {
    return [code](const std::string&, const std::string&) {
      return std::vector<Piece>{{"HTTP/1.1 " + std::to_string(code()) +
                                 " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}};
    };
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Request heads seen so far, with their bodies.
  std::vector<std::pair<std::string, std::string>> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Connections whose peer went away while pieces were still to be sent.
  int abandoned() const { return abandoned_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0)
        continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0)
        continue;
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string in;
    char buf[8192];
    size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos) {
      if (!readSome(c, in, buf, sizeof buf))
        return closeConn(c);
      headEnd = in.find("\r\n\r\n");
    }
    std::string head = in.substr(0, headEnd + 4);
    size_t want = 0;
    auto cl = lowered(head).find("\r\ncontent-length:");
    if (cl != std::string::npos)
      want = std::stoul(head.substr(cl + 17));
    std::string body = in.substr(headEnd + 4);
    while (body.size() < want) {
      std::string more;
      if (!readSome(c, more, buf, sizeof buf))
        break;
      body += more;
    }
    {
      std::lock_guard lock(mu_);
      requests_.emplace_back(head, body);
    }
    for (const auto& piece : answer_(head, body)) {
      if (!waitOrGone(c, piece.pauseBefore)) {
        abandoned_++;
        return closeConn(c);
      }
      if (::send(c, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) < 0) {
        abandoned_++;
        return closeConn(c);
      }
    }
    closeConn(c);
  }

  bool readSome(int c, std::string& into, char* buf, size_t n) {
    for (;;) {
      if (stop_)
        return false;
      pollfd p{c, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r == 0)
        continue;
      if (r < 0)
        return false;
      ssize_t k = ::recv(c, buf, n, 0);
      if (k <= 0)
        return false;
      into.append(buf, static_cast<size_t>(k));
      return true;
    }
  }

  // Sleeps d; false when the peer closed meanwhile (or the server stops).
  bool waitOrGone(int c, std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    do {
      if (stop_)
        return false;
      pollfd p{c, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 10) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
        return false;
    } while (std::chrono::steady_clock::now() < end);
    return true;
  }

  void closeConn(int c) { ::close(c); }

  static std::string lowered(std::string s) {
    for (auto& ch : s)
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> abandoned_{0};
  std::thread thread_;
  std::vector<std::thread> conns_;  // touched by the accept thread only, then joined
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> requests_;
};

}  // namespace stash::testing_upstream
