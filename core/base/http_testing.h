#pragma once
// Test helpers for the HTTP layer: a Server on a loopback port run in the
// background, a writer that records what a handler wrote, and the raw
// client connection of testkit.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/http.h"
#include "core/base/strf.h"
#include "core/testkit/testkit.h"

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

// The raw client connection and its responses, shared with every test.
using Response = testkit::RawResponse;
using testkit::Client;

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

// A request body of the given text.
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string text) : text_(std::move(text)) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t take = std::min(n, text_.size() - pos_);
    std::memcpy(buf, text_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

// "GET <target> HTTP/1.1" with a Host header and the extra lines.
inline std::string get(const std::string& target, const std::string& extra = "",
                       const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

}  // namespace stash::http::testing
