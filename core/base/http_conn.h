#pragma once
// Inside the HTTP server: the pieces a connection is made of, apart from the
// parser. Not for use outside core/base/http_*.cpp.

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/http.h"

namespace stash::http::detail {

// Body bytes held before the head goes out; a handler that finishes within it
// gets a Content-Length instead of chunks.
constexpr size_t kBufferBytes = 16 << 10;
// Writes this large skip the buffer.
constexpr size_t kDirectBytes = 32 << 10;
// How often the monitor looks at newly watched sockets.
constexpr auto kMonitorTick = std::chrono::milliseconds(100);

// Serves one connection on the calling thread as the server serves an
// accepted one, until it closes, then closes fd. The way into the request
// parser for its fuzz target, which hands it one end of a socket pair.
void serveConnection(int fd, std::string peer, Handler h, ServerOptions opts = {});

// Writes all of p to the socket without raising SIGPIPE; false once it fails.
bool sendAll(int fd, const char* p, size_t n);
// Writes the parts in order, with one system call where the socket takes them
// all: one segment instead of several on a no-delay socket.
bool sendParts(int fd, std::initializer_list<std::string_view> parts);
// Appends "Name: value\r\n". A name that is not a token is dropped and line
// breaks in the value become blanks, so a handler cannot split the response.
void appendHeader(std::string& out, std::string_view name, std::string_view value);

// The connection as a response writer sees it.
class Wire {
 public:
  virtual ~Wire() = default;
  // Sends bytes now; false when the client is gone.
  virtual bool send(std::string_view data) = 0;
  // Sends the parts in order, together where possible.
  virtual bool send(std::initializer_list<std::string_view> parts) = 0;
  // The server is shutting down: no keep-alive.
  virtual bool closing() const = 0;
};

// The response writer of one request. The body is held back (up to
// kBufferBytes) until the handler flushes or returns, so short answers get a
// Content-Length and streamed ones are chunked, or sent until close for
// HTTP/1.0. Not thread-safe: the handler's thread only.
class Writer : public ResponseWriter {
 public:
  Writer(Wire& wire, const Request& r, bool http11, bool keepAlive)
      : wire_(wire), isHead_(r.method == "HEAD"), http11_(http11), keepAlive_(keepAlive) {}

  Headers& headers() override { return hdrs_; }
  bool headWritten() const override { return status_ != 0; }
  int status() const override { return status_; }

  void writeHead(int status) override;

  bool write(std::string_view bytes) override;
  bool flush() override;
  void abort() override { abort_ = true; }

  bool committed() const { return committed_; }
  bool gone() const { return gone_; }
  // Drops everything not yet sent so another answer can be written.
  void reset() {
    hdrs_ = Headers();
    head_ = Headers();
    status_ = 0;
    declared_ = -1;
    written_ = 0;
    pending_.clear();
  }
  void closeAfter() { closeAfter_ = true; }
  // The head said the connection stays open and the body ended properly.
  bool reusable() const { return committed_ && keeps_ && !closeAfter_ && !gone_; }
  // Ends the response. When aborted (or abort() was called), a streamed body
  // is left unterminated so the client can tell it is cut short, and an
  // answer not yet begun is not sent at all.
  void finish(bool aborted);

 private:
  void commit(bool final);
  void emitBody(std::string_view data);
  void sendOut();
  bool sendRaw(std::string_view data);

  Wire& wire_;
  const bool isHead_, http11_, keepAlive_;
  Headers hdrs_, head_;
  int status_ = 0;
  bool bodyAllowed_ = true;
  long long declared_ = -1;  // Content-Length, -1 when none
  long long written_ = 0;    // body bytes accepted so far
  bool overrun_ = false;
  enum class Framing { length, chunked, untilClose, none } framing_ = Framing::none;
  std::string pending_;  // body before commit, unframed
  std::string out_;      // wire bytes not yet sent
  bool committed_ = false, gone_ = false, closeAfter_ = false, keeps_ = false, finished_ = false;
  bool abort_ = false;
};

// Watches the sockets of running handlers whose request has been read in full
// and fires the request's stop source when the client hangs up. One thread
// for all connections; registering is a map insert, nothing more.
class Monitor {
 public:
  Monitor() = default;
  ~Monitor() { stop(); }
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts watching fd; its id, or 0 once stopped. The thread starts with the
  // first watch.
  uint64_t watch(int fd, std::stop_source s);
  // Must come before the socket is closed. 0 is ignored.
  void unwatch(uint64_t id);
  // Ends the thread; later watches are refused.
  void stop();

 private:
  struct Entry {
    int fd;
    std::stop_source stop;
  };

  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_ = 1;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace stash::http::detail
