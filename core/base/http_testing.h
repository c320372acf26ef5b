#pragma once
// Test helpers for the HTTP layer: a Server on a loopback port run in the
// background, and a raw client connection that reads responses one by one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/http.h"
#include "core/base/strf.h"

namespace stash::http::testing {

using namespace std::chrono_literals;

class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions o = {}) : server_(std::move(h), o) {
    listened_ = server_.listen("127.0.0.1:0");
    if (listened_)
      thread_ = std::thread([this] { served_ = server_.serve(); });
  }
  ~TestServer() { stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  bool ok() const { return listened_.has_value(); }
  int port() const { return server_.port(); }
  Server& server() { return server_; }
  // Shuts down and waits for serve() to return.
  void stop() {
    server_.shutdown();
    if (thread_.joinable())
      thread_.join();
  }
  const Status& served() const { return served_; }

 private:
  Server server_;
  Status listened_, served_;
  std::thread thread_;
};

struct Response {
  int status = 0;
  std::string version;
  std::map<std::string, std::string> headers;  // lower-case names, last wins
  std::string body;                            // de-chunked
  bool chunked = false;
  std::string header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int localPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void closeWrite() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

  // Reads until the buffer holds `marker` (true) or the time is up or the
  // server closes (false).
  bool readUntil(std::string_view marker, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (buf_.find(marker) == std::string::npos) {
      if (!fill(end))
        return false;
    }
    return true;
  }
  // Whether the server closes the connection within the limit (buffered
  // bytes are kept).
  bool closedByServer(std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (fill(end)) {
    }
    return eof_;
  }
  // One whole response; for HEAD requests pass head = true (no body).
  std::optional<Response> readResponse(bool head = false, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!fill(end))
        return std::nullopt;
    }
    size_t headEnd = buf_.find("\r\n\r\n");
    Response r;
    std::string head_ = buf_.substr(0, headEnd);
    buf_.erase(0, headEnd + 4);
    size_t eol = head_.find("\r\n");
    std::string line = head_.substr(0, eol);
    if (line.size() < 12)
      return std::nullopt;
    r.version = line.substr(0, 8);
    r.status = std::atoi(line.c_str() + 9);
    size_t pos = eol == std::string::npos ? head_.size() : eol + 2;
    while (pos < head_.size()) {
      size_t e = head_.find("\r\n", pos);
      if (e == std::string::npos)
        e = head_.size();
      std::string h = head_.substr(pos, e - pos);
      size_t colon = h.find(':');
      if (colon != std::string::npos)
        r.headers[toLower(h.substr(0, colon))] = trimSpace(h.substr(colon + 1));
      pos = e + 2;
    }
    if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1)
      return r;
    if (toLower(r.header("transfer-encoding")) == "chunked") {
      r.chunked = true;
      for (;;) {
        if (!readUntil("\r\n", std::chrono::duration_cast<std::chrono::milliseconds>(
                                   end - std::chrono::steady_clock::now())))
          return std::nullopt;
        size_t le = buf_.find("\r\n");
        size_t n = std::strtoul(buf_.substr(0, le).c_str(), nullptr, 16);
        while (buf_.size() < le + 2 + n + 2) {
          if (!fill(end))
            return std::nullopt;
        }
        r.body += buf_.substr(le + 2, n);
        buf_.erase(0, le + 2 + n + 2);
        if (n == 0)
          return r;
      }
    }
    if (!r.header("content-length").empty()) {
      size_t n = std::stoul(r.header("content-length"));
      while (buf_.size() < n) {
        if (!fill(end))
          return std::nullopt;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
      return r;
    }
    while (fill(end)) {
    }
    if (!eof_)
      return std::nullopt;
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }
  std::string& buffered() { return buf_; }

 private:
  bool fill(std::chrono::steady_clock::time_point end) {
    if (fd_ < 0 || eof_)
      return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool eof_ = false;
  std::string buf_;
};

// What a client would receive: the head and the body as written.
class RecordingWriter : public ResponseWriter {
 public:
  Headers& headers() override { return headers_; }
  void writeHead(int status) override {
    if (!status_)
      status_ = status;
  }
  bool write(std::string_view bytes) override {
    writeHead(200);
    body += bytes;
    return true;
  }
  bool flush() override {
    flushes++;
    flushedAt.push_back(body.size());
    return true;
  }
  bool headWritten() const override { return status_ != 0; }
  int status() const override { return status_; }

  std::string header(std::string_view name) const { return headers_.get(name); }

  std::string body;
  int flushes = 0;
  std::vector<size_t> flushedAt;  // body size at each flush

 private:
  Headers headers_;
  int status_ = 0;
};

// "GET <target> HTTP/1.1" with a Host header and the extra lines.
inline std::string get(const std::string& target, const std::string& extra = "",
                       const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

}  // namespace stash::http::testing
