#pragma once
// The outbound HTTP client (libcurl): TLS, per-request deadlines, cancellation
// from another thread, range requests, custom headers, bodies streamed in
// either direction. The client has no overall time limit: each caller bounds
// its own request with a deadline or a stop token.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/http.h"

namespace stash::httpc {

using Clock = std::chrono::steady_clock;

// The User-Agent of every request to an outside service.
inline constexpr std::string_view kHomePage = "https://github.com/fern-kit/stashd";
const std::string& userAgent();  // "fern-kit/0.1 (+<home page>)"

struct Request {
  std::string method = "GET";
  std::string url;
  http::Headers headers;  // User-Agent is added when absent
  std::string body;
  // The body pulled piece by piece instead of body, for bodies too large to
  // hold: up to n bytes into buf, 0 at the end. An error aborts the exchange
  // (open() fails with it). It is called on the thread in open(). With
  // bodyLength the body goes with that Content-Length, else chunked.
  std::function<Result<size_t>(char* buf, size_t n)> bodySource;
  std::optional<long long> bodyLength;
  // Zero means none. The deadline bounds the whole exchange, body included.
  std::optional<Clock::time_point> deadline;
  std::chrono::milliseconds connectTimeout{0};
  std::stop_token stop;
  bool followRedirects = true;
  // The size of curl's receive buffer (0: curl's default of 16 KiB). Large
  // downloads set kReceiveBuffer: fewer, larger reads and callbacks.
  size_t receiveBuffer = 0;
};

inline constexpr size_t kReceiveBuffer = 1 << 20;

// Body bytes held ahead of the reader. The transfer pauses once this much is
// waiting; one network read (at most the receive buffer, 16 KiB by default)
// may land on top of it.
inline constexpr size_t kBodyBuffer = 256 * 1024;

// A response whose head has arrived; the body is pulled with read(). At most
// a small bounded amount of body is buffered ahead of the reader, so a slow
// reader slows the transfer instead of growing memory. Dropping a response
// before its end closes its connection.
class Response {
 public:
  virtual ~Response() = default;
  int status = 0;
  // Reason phrase, as in "404 Not Found" → "Not Found"; the standard phrase
  // when the server sent none.
  std::string reason;
  http::Headers headers;
  std::string effectiveUrl;

  // "404 Not Found": the code and its reason phrase (a standard phrase when
  // the server sent none).
  std::string statusLine() const;

  // Up to n body bytes; 0 at the end. Errors: ErrorKind::canceled when the
  // stop token fired, ErrorKind::timeout past the deadline, ErrorKind::network
  // for transport failures, including a body cut short of its announced
  // length or its last chunk (never a clean end). An error repeats on every
  // later call.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // The body bytes that have arrived, without a copy: valid until the next
  // call on the response; empty at the end. Errors as for read().
  virtual Result<std::string_view> readView() = 0;
  // The most body bytes ever held ahead of the reader (0 when not buffered).
  virtual size_t bufferedPeak() const { return 0; }
  // The rest of the body; fails with ErrorKind::badInput "response body too
  // large" past cap bytes.
  Result<std::string> readAll(size_t cap = SIZE_MAX);
  // At most cap bytes of the rest of the body; what lies beyond is left
  // unread. Read errors are returned as for read().
  Result<std::string> readUpTo(size_t cap);
};

// A whole exchange: status, headers and body.
struct Whole {
  int status = 0;
  std::string reason;
  http::Headers headers;
  std::string body;
  std::string statusLine() const;
};

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and waits for the response head. Transport failures
  // (refused, reset, DNS, TLS, empty reply, too many redirects) are
  // ErrorKind::network; a fired stop token is ErrorKind::canceled ("...:
  // context canceled"); a passed deadline ErrorKind::timeout ("...: context
  // deadline exceeded"), as is a passed connectTimeout. A URL that does not
  // parse or is not http/https, a method that is not a token, and a header
  // with a line break are ErrorKind::badInput, and nothing is sent. Messages
  // read "<METHOD> <url>: <cause>", a password in the URL shown as "xxxxx".
  // Only the last response's head is kept when redirects are followed (at
  // most 10). Speaks HTTP/1.1; bodies pass through as sent (no decompression);
  // TLS is verified against the system's CA store. Loopback hosts never go
  // through a proxy from the environment.
  // Thread-safe; connections are reused.
  Result<std::unique_ptr<Response>> open(const Request& req);
  // The same, taking over the request's body instead of copying it.
  Result<std::unique_ptr<Response>> open(Request&& req);
  // open() and readAll(cap).
  Result<Whole> fetch(const Request& req, size_t cap = SIZE_MAX);

 private:
  Result<std::unique_ptr<Response>> openWith(const Request& req, std::string* body);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The URL as messages show it: a password in the user part becomes "xxxxx".
std::string redactUrl(std::string_view url);

// Reason phrase of a standard status code ("Not Found"), empty when unknown.
using http::statusText;

}  // namespace stash::httpc
