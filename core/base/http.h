#pragma once
// The HTTP server layer. Handlers see only Request and ResponseWriter; the
// wire protocol (Boost.Beast) stays inside http_server.cpp.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace stash::http {

struct Header {
  std::string name, value;
};

// Header list with case-insensitive lookup; order and repeats are kept.
class Headers {
 public:
  // First value of the named header, or empty.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  // Replaces every header of that name with one value.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  const std::vector<Header>& all() const { return list_; }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<Header> list_;
};

// Reads a request body incrementally.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to n bytes into buf; 0 at the end of the body. Fails with
  // ErrorKind::badInput on a malformed body (bad chunking) and with
  // ErrorKind::network when the client stops sending; the connection is then
  // closed after the answer. A client that asked for "100 Continue" is told
  // to go on by the first read.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

struct Request {
  std::string method;    // "GET", "POST", ...
  std::string target;    // as sent: path and query, undecoded
  std::string path;      // the percent-decoded path, without the query
  std::string rawPath;   // the path as sent, without the query
  std::string rawQuery;  // after "?", undecoded
  // The host and port of an absolute-form target ("http://host:port/x"),
  // which stands in for the Host header; empty for an ordinary path.
  std::string authority;
  std::string version;  // "HTTP/1.1"
  Headers headers;
  std::string peer;  // the TCP peer as "host:port" ("[::1]:5000" for IPv6)
  // Fires when the client goes away (noticed within about 0.1 s once the
  // request body has been read) or the server shuts down. Long handlers
  // (event streams, model answers) watch it.
  std::stop_token stop;
  // Never null for requests from the Server; a body the handler leaves unread
  // is skipped (within ServerOptions::maxDrainBytes) or the connection closed.
  BodyReader* body = nullptr;

  std::string header(std::string_view name) const { return headers.get(name); }
  // First value of a query parameter, percent-decoded ("+" is a blank).
  std::string query(std::string_view key) const;
  bool hasQuery(std::string_view key) const;
  // The whole body, failing with ErrorKind::badInput "http: request body too
  // large" once it passes cap bytes.
  Result<std::string> readBody(size_t cap);
};

// One request's answer; used from the handler's thread only.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& headers() = 0;
  // Fixes the status and the headers; later header changes are ignored. The
  // head goes out with the first flush(), once the buffered body passes a few
  // KiB, or when the handler returns. Without a Content-Length header the body
  // is sent chunked (or until close for HTTP/1.0 clients), unless the handler
  // returns before anything went out: then the length is set from what it
  // wrote. HEAD answers and 204/304 carry no body; their writes are dropped.
  virtual void writeHead(int status) = 0;
  // Writes body bytes, fixing the head with 200 first if needed. False once
  // the client is gone (later writes are dropped) or when the bytes pass the
  // Content-Length (the excess is dropped).
  virtual bool write(std::string_view bytes) = 0;
  // Pushes what was written to the client now (event streams).
  virtual bool flush() = 0;
  // Cuts the answer short once the handler returns: the connection closes
  // without a proper end of the body (chunks left unterminated, a sized body
  // short of its length), or without any answer when nothing went out yet,
  // so the client sees a failure rather than a whole answer.
  virtual void abort() {}
  virtual bool headWritten() const = 0;
  virtual int status() const = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Common answers. writeText sets Content-Type, Content-Length and
// "X-Content-Type-Options: nosniff"; redirect resolves a relative location
// against the request's folder and writes a short HTML link for GET and HEAD;
// notFound's body is "404 page not found" and a line break.
void writeText(ResponseWriter& w, int status, std::string_view text,
               std::string_view contentType = "text/plain; charset=utf-8");
void redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);
void notFound(ResponseWriter& w);  // 404 "404 page not found"
// The standard reason phrase ("Not Found"), empty for unknown codes.
std::string_view statusText(int status);

// Percent-decoding of a path or query part; false on a bad escape.
bool percentDecode(std::string_view in, std::string& out, bool plusIsSpace);
// Every byte but the unreserved ones (letters, digits, "-._~") and those in
// keep as %XX (upper-case hex).
std::string percentEncode(std::string_view in, std::string_view keep = {});
// Query form: unreserved bytes kept, " " as "+", the rest %XX.
std::string percentEncodeQuery(std::string_view in);
// Path form: like the query form but "/" and the path's sub-delimiters are
// kept; the result decodes back to the same path.
std::string percentEncodePath(std::string_view in);
// Lexically cleaned absolute path: repeated "/" collapsed, "." and ".."
// resolved, trailing "/" kept. "" becomes "/".
std::string cleanPath(std::string_view p);

// Splits "host:port", "[v6]:port", "host" (port empty) the way the peer and
// Host header are split. False when a bracket is unbalanced or the form is
// otherwise not host[:port].
bool splitHostPort(std::string_view hp, std::string& host, std::string& port);

// ---------------------------------------------------------------------------
// Routing: the route table in registration order. A pattern ending in "/"
// matches the subtree below it, any other pattern only its exact path, "/"
// takes whatever nothing else matched. An exact pattern wins over a subtree,
// and of two subtrees the longer wins, so order matters only for a pattern
// registered twice (the first stays). A path that is not clean is answered
// 301 to its clean form (query kept); a folder pattern asked for without its
// trailing "/" is answered 301 to the form with it. Unmatched paths get 404
// "404 page not found"; a target that is not a path ("*") gets 400. Handlers
// therefore always see a clean r.path.
class Router {
 public:
  void handle(std::string pattern, Handler h);
  void operator()(Request& r, ResponseWriter& w) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// ---------------------------------------------------------------------------
// Static files from one folder (or one file): single ranges (206 with
// Content-Range), several (206 multipart/byteranges), unsatisfiable or
// malformed ones (416 with "Content-Range: bytes */size"), Last-Modified with
// If-Modified-Since (304), If-Unmodified-Since (412) and If-Range, the content
// type from a Content-Type the handler set, the extension or the first bytes.
// The file is streamed in chunks. Anything but a regular file, and a missing
// one, is 404 "404 page not found"; an unreadable one 403.
void serveFile(ResponseWriter& w, const Request& r, const std::string& path);
// rel is the path below dir (cleaned first, so ".." stops at dir). Folders are
// not listed (404), and a link that resolves outside dir is not followed (404).
void serveDir(ResponseWriter& w, const Request& r, const std::string& dir, std::string_view rel);
// Content type by file extension (".pmtiles" → application/octet-stream, ...),
// empty when unknown.
std::string contentTypeByExtension(std::string_view name);
// Content type sniffed from the first bytes (up to 512) of a file: HTML, XML,
// PDF, common images, archives and media, "text/plain; charset=utf-8" for
// UTF-8 text without control bytes, else "application/octet-stream".
std::string sniffContentType(std::string_view head);

// HTTP dates: "Sun, 06 Nov 1994 08:49:37 GMT". Parsing also takes the two
// obsolete forms (RFC 850 and asctime); false on anything else.
std::string httpDate(std::time_t t);
bool parseHttpDate(std::string_view text, std::time_t& out);

// ---------------------------------------------------------------------------
// The server: one thread per connection, a total limit on reading the header,
// no body or write limit, keep-alive (HTTP/1.1; HTTP/1.0 closes), graceful
// shutdown. Requests it cannot hand on are answered by itself and the
// connection closed: malformed ones 400 (so are HTTP/1.1 requests without
// exactly one Host header, and a Transfer-Encoding other than chunked), a
// header past maxHeaderBytes 431, one not complete within headerTimeout 408,
// a version other than 1.x 505, one past maxConnections 503. A handler that throws gets 500
// {"error":"internal error"} when nothing was sent yet (its answer is cut
// short otherwise); the exception is logged, never sent.
struct ServerOptions {
  // For the whole header of one request, from the first byte (or the accept).
  std::chrono::milliseconds headerTimeout{10000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{120000};
  std::chrono::milliseconds shutdownGrace{3000};
  size_t maxHeaderBytes = 1 << 20;
  // Body left unread by a handler is skipped up to this much so the
  // connection can be reused; past it the connection is closed.
  size_t maxDrainBytes = 256 << 10;
  // A request body that brings no byte for this long fails the read, and the
  // connection closes after the answer. Answers are never cut by it.
  std::chrono::milliseconds bodyTimeout{60000};
  // Open connections at most (0: no cap). Past it a new connection is
  // answered 503 and closed at once, so stalled clients cannot take every
  // thread and descriptor from the ones that would be answered.
  size_t maxConnections = 0;
};

class Server {
 public:
  explicit Server(Handler h, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" (port 0 picks a free one). Error "listen <addr>: <cause>".
  Status listen(const std::string& addr);
  int port() const;
  // Accepts and serves until shutdown(); returns success when the listener
  // closes, an error when accepting fails for good or nothing listens.
  Status serve();
  // Stops accepting, closes idle connections, fires every request's stop
  // token, lets running handlers finish, and after the grace period shuts
  // down every live socket so blocked reads and writes fail. Returns when
  // every connection thread is done, or shortly after the grace period with
  // a log line when a handler still runs (it is abandoned; the server's
  // shared state outlives it).
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace stash::http
