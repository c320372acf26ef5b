// The HTTP/1.1 server: one thread per connection, Beast's parser fed from the
// socket under our own deadline, the body read on demand, graceful shutdown.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/base/http.h"
#include "core/base/http_conn.h"
#include "core/base/log.h"
#include "core/base/strf.h"

namespace stash::http {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using detail::Monitor;
using detail::Writer;

namespace {

constexpr size_t kReadChunk = 64 << 10;
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr auto kDrainTime = std::chrono::seconds(2);
// After the grace period, how long shut-down sockets get to unwind handlers.
constexpr auto kAbandonAfter = std::chrono::milliseconds(250);

std::string lowerFirst(std::string s) {
  if (!s.empty())
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string causeOf(std::string_view what, int err) {
  return std::string(what) + ": " + lowerFirst(std::strerror(err));
}

// Milliseconds until t for poll(), rounded up so the wait never ends early.
int msUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  if (left <= 0)
    return 0;
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

std::string peerName(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &s->sin_addr, buf, sizeof buf);
    return strf("%s:%d", buf, ntohs(s->sin_port));
  }
  if (a.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &s->sin6_addr, buf, sizeof buf);
    return strf("[%s]:%d", buf, ntohs(s->sin6_port));
  }
  return "unknown:0";
}

// A response the server writes itself, before or instead of a handler.
std::string plainAnswer(int status, std::string_view text) {
  std::string body = strf("%d %s", status, std::string(statusText(status)).c_str());
  if (!text.empty())
    body += std::string(": ") + std::string(text);
  body += "\n";
  return strf(
             "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
             "Content-Length: %zu\r\n\r\n",
             status, std::string(statusText(status)).c_str(), body.size()) +
         body;
}

// Splits the request target into the request's path parts. False when it is
// no origin-form path, absolute URL or "*", or the path has a bad escape.
bool parseTarget(std::string_view t, Request& r) {
  if (t == "*") {
    r.rawPath = r.path = "*";
    return true;
  }
  if (t.empty())
    return false;
  if (t.front() != '/') {
    size_t scheme = t.find("://");
    if (scheme == std::string_view::npos ||
        !(equalFold(t.substr(0, scheme), "http") || equalFold(t.substr(0, scheme), "https")))
      return false;
    t.remove_prefix(scheme + 3);
    size_t end = t.find_first_of("/?");
    r.authority = std::string(t.substr(0, end));
    t = end == std::string_view::npos ? std::string_view("/") : t.substr(end);
    if (t.front() == '?') {
      r.rawQuery = std::string(t.substr(1));
      r.rawPath = "/";
      r.path = "/";
      return true;
    }
  }
  size_t q = t.find('?');
  r.rawPath = std::string(t.substr(0, q));
  if (q != std::string_view::npos)
    r.rawQuery = std::string(t.substr(q + 1));
  return percentDecode(r.rawPath, r.path, false);
}

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Beast's field store throws on a name or value past 64 KiB (headers and
// trailers); that is an oversized header, not a crash.
size_t putSafely(Parser& p, const std::string& in, boost::beast::error_code& ec) {
  try {
    return p.put(boost::asio::buffer(in.data(), in.size()), ec);
  } catch (const std::length_error&) {
    ec = boost::beast::errc::make_error_code(boost::beast::errc::value_too_large);
  } catch (const std::exception&) {
    ec = boost::beast::errc::make_error_code(boost::beast::errc::invalid_argument);
  }
  return 0;
}

// --- Shared state ----------------------------------------------------------------

struct Conn {
  int fd = -1;
  std::string peer;
  Clock::time_point accepted;
  // Guarded by State::mu.
  bool inRequest = false;
  std::stop_source stop;
};

// Everything connection threads use; they hold it by shared_ptr so a handler
// abandoned at shutdown never outlives it.
struct State {
  Handler handler;
  ServerOptions opts;
  Monitor monitor;

  std::mutex mu;
  std::condition_variable cv;
  int listenFd = -1;
  int port = 0;
  int wake[2] = {-1, -1};
  bool serving = false;
  std::atomic<bool> shuttingDown{false};
  bool closed = false;  // a shutdown has run to its end
  std::set<std::shared_ptr<Conn>> conns;
  size_t threads = 0;

  ~State() {
    if (listenFd >= 0)
      ::close(listenFd);
    for (int fd : wake) {
      if (fd >= 0)
        ::close(fd);
    }
  }
};

class Session;

// --- Request body ------------------------------------------------------------------

class Body : public BodyReader {
 public:
  Body(Session& s, Parser& p, bool expectContinue) : s_(s), p_(p), expect_(expectContinue) {}
  Result<size_t> read(char* buf, size_t n) override { return readUntil(buf, n, {}); }
  // With a deadline (draining): a timeout is an error.
  Result<size_t> readUntil(char* buf, size_t n, std::optional<Clock::time_point> deadline);
  bool done() const { return p_.is_done(); }
  // Bytes still to come when the length is known (not chunked).
  std::optional<std::uint64_t> lengthLeft() const {
    auto n = p_.content_length_remaining();
    return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
  }
  bool failed() const { return failed_; }
  // The client waits for "100 Continue" before sending anything.
  bool awaitingContinue() const { return expect_ && !continueSent_; }
  void setWriter(Writer* w) { w_ = w; }

 private:
  Session& s_;
  Parser& p_;
  Writer* w_ = nullptr;
  bool expect_, continueSent_ = false, failed_ = false;
};

// --- Session: one connection -----------------------------------------------------

class Session : public detail::Wire {
 public:
  Session(std::shared_ptr<State> st, std::shared_ptr<Conn> c)
      : st_(std::move(st)), c_(std::move(c)) {}

  void run() {
    bool first = true;
    while (serveOne(first))
      first = false;
    lingerClose();
  }

  int fd() const { return c_->fd; }
  std::string& in() { return in_; }
  const ServerOptions& opts() const { return st_->opts; }
  bool shuttingDown() const { return st_->shuttingDown.load(); }

  static constexpr ssize_t kTimedOut = -2;
  // Reads more bytes into in_: their count, 0 at the end of the stream, -1 on
  // an error, kTimedOut when the deadline passed first.
  // Unless idle (between requests, where the wait is the rule), bytes that
  // are already there are taken without a poll first.
  ssize_t fill(std::optional<Clock::time_point> deadline, bool idle = false) {
    char buf[kReadChunk];
    if (deadline && !idle) {
      ssize_t n;
      do {
        n = ::recv(fd(), buf, sizeof buf, MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n > 0)
        in_.append(buf, static_cast<size_t>(n));
      if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        return n;
    }
    if (deadline) {
      pollfd p{fd(), POLLIN, 0};
      int k;
      do {
        k = ::poll(&p, 1, msUntil(*deadline));
      } while (k < 0 && errno == EINTR);
      if (k == 0)
        return kTimedOut;
      if (k < 0)
        return -1;
    }
    for (;;) {
      ssize_t n = ::recv(fd(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n > 0)
        in_.append(buf, static_cast<size_t>(n));
      return n;
    }
  }

  // The stop token is not fired from here: its callbacks would run inside the
  // handler's own write. The monitor and shutdown fire it.
  bool send(std::string_view data) override {
    return detail::sendAll(fd(), data.data(), data.size());
  }
  bool send(std::initializer_list<std::string_view> parts) override {
    return detail::sendParts(fd(), parts);
  }
  bool closing() const override { return shuttingDown(); }

  void bodyDone() {
    if (inHandler_ && watchId_ == 0)
      watchId_ = st_->monitor.watch(fd(), stop_);
  }

 private:
  // Reads one request and answers it. False when the connection is to close.
  bool serveOne(bool first);
  bool readHeader(Parser& p, bool first);
  // Runs the handler; true when it failed after its answer began (the
  // answer must then be cut short).
  bool runHandler(Request& r, Writer& w);
  void drain(Body& body);

  void lingerClose() {
    // Closing with unread input would reset the connection and could destroy
    // the answer in flight: half-close, let the client finish, then close.
    if (!answered_)
      return;
    ::shutdown(fd(), SHUT_WR);
    auto until = Clock::now() + kLingerTime;
    for (;;) {
      in_.clear();
      if (fill(until) <= 0)
        return;
    }
  }

  std::shared_ptr<State> st_;
  std::shared_ptr<Conn> c_;
  std::string in_;
  std::stop_source stop_;
  bool inHandler_ = false;
  bool answered_ = false;
  uint64_t watchId_ = 0;
};

// --- Body implementation -------------------------------------------------------------

Result<size_t> Body::readUntil(char* buf, size_t n, std::optional<Clock::time_point> deadline) {
  if (n == 0 || p_.is_done())
    return size_t{0};
  if (failed_)
    return fail(ErrorKind::badInput, "http: request body: read failed before");
  if (expect_ && !continueSent_) {
    // The client holds the body back until told to go on; once the answer
    // has gone out instead, it will not send it.
    if (w_ && w_->committed()) {
      failed_ = true;
      return fail(ErrorKind::badInput, "http: request body: answered before it was sent");
    }
    continueSent_ = true;
    if (!s_.send("HTTP/1.1 100 Continue\r\n\r\n")) {
      failed_ = true;
      return fail(ErrorKind::network, "http: request body: client gone");
    }
  }
  std::string& in = s_.in();
  for (;;) {
    if (!in.empty()) {
      auto& b = p_.get().body();
      b.data = buf;
      b.size = n;
      boost::beast::error_code ec;
      size_t used = putSafely(p_, in, ec);
      in.erase(0, used);
      if (ec == bhttp::error::need_buffer)
        ec = {};
      size_t got = n - b.size;
      b.data = nullptr;
      b.size = 0;
      if (ec && ec != bhttp::error::need_more) {
        failed_ = true;
        return fail(ErrorKind::badInput, "http: request body: " + ec.message());
      }
      if (p_.is_done())
        s_.bodyDone();
      if (got > 0)
        return got;
      if (p_.is_done())
        return size_t{0};
      if (used > 0)
        continue;
    }
    // Each wait for more of the body has its own limit: a slow body goes on,
    // a stalled one ends.
    ssize_t k = s_.fill(deadline ? *deadline : Clock::now() + s_.opts().bodyTimeout);
    if (k <= 0) {
      failed_ = true;
      if (k == 0)
        return fail(ErrorKind::network, "http: request body: unexpected end of stream");
      if (k == Session::kTimedOut)
        return fail(
            ErrorKind::timeout,
            "http: request body: no data for " +
                formatDuration(std::chrono::duration<double>(s_.opts().bodyTimeout).count()));
      return fail(ErrorKind::network, "http: request body: read failed");
    }
  }
}

// --- Session implementation ----------------------------------------------------------

bool Session::readHeader(Parser& p, bool first) {
  const auto& o = st_->opts;
  p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(o.maxHeaderBytes, UINT32_MAX)));
  // Bodies have no limit here (handlers cap them). Not boost::none: Beast
  // 1.74 compares the length against the empty optional and refuses.
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  p.eager(false);

  Clock::time_point deadline;
  if (first) {
    deadline = c_->accepted + o.headerTimeout;
  } else {
    if (in_.empty()) {
      ssize_t k = fill(Clock::now() + o.idleTimeout, true);
      if (k <= 0)
        return false;
    }
    deadline = Clock::now() + o.headerTimeout;
  }
  for (;;) {
    // Blank lines before a request line are tolerated.
    size_t skip = 0;
    while (skip + 1 < in_.size() && in_[skip] == '\r' && in_[skip + 1] == '\n')
      skip += 2;
    if (skip)
      in_.erase(0, skip);
    if (!in_.empty() && !(in_.size() == 1 && in_[0] == '\r')) {
      boost::beast::error_code ec;
      size_t used = putSafely(p, in_, ec);
      in_.erase(0, used);
      if (p.is_header_done())
        return true;
      if (ec == bhttp::error::header_limit || ec == boost::beast::errc::value_too_large) {
        send(plainAnswer(431, ""));
        answered_ = true;
        return false;
      }
      if (ec == bhttp::error::bad_version) {
        send(plainAnswer(505, ""));
        answered_ = true;
        return false;
      }
      if (ec && ec != bhttp::error::need_more) {
        send(plainAnswer(400, "malformed request"));
        answered_ = true;
        return false;
      }
      if (in_.size() > o.maxHeaderBytes) {
        send(plainAnswer(431, ""));
        answered_ = true;
        return false;
      }
    }
    if (Clock::now() >= deadline) {
      if (!in_.empty()) {
        send(plainAnswer(408, ""));
        answered_ = true;
      }
      return false;
    }
    ssize_t k = fill(deadline);
    // A timeout is judged at the top of the loop.
    if (k == 0 || k == -1)
      return false;
  }
}

bool Session::runHandler(Request& r, Writer& w) {
  bool aborted = false;
  try {
    st_->handler(r, w);
  } catch (const std::exception& e) {
    logf("http: %s %s: handler failed: %s", r.method.c_str(), r.path.c_str(), e.what());
    aborted = true;
  } catch (...) {
    logf("http: %s %s: handler failed", r.method.c_str(), r.path.c_str());
    aborted = true;
  }
  if (aborted && !w.committed()) {
    w.reset();
    w.closeAfter();
    w.headers().set("Content-Type", "application/json; charset=utf-8");
    w.writeHead(500);
    w.write("{\"error\":\"internal error\"}\n");
    aborted = false;
  }
  return aborted;
}

void Session::drain(Body& body) {
  // Skip what the handler left of the body, within bounds, so the
  // connection can carry the next request.
  // A known rest beyond the bound is not worth waiting for.
  if (auto left = body.lengthLeft(); left && *left > st_->opts.maxDrainBytes)
    return;
  char buf[16384];
  size_t total = 0;
  auto until = Clock::now() + kDrainTime;
  while (!body.done() && !body.failed() && total <= st_->opts.maxDrainBytes) {
    auto n = body.readUntil(buf, sizeof buf, until);
    if (!n || *n == 0)
      break;
    total += *n;
  }
}

bool Session::serveOne(bool first) {
  Parser p;
  if (!readHeader(p, first))
    return false;
  auto& msg = p.get();
  answered_ = true;

  const unsigned version = msg.version();
  if (version / 10 != 1) {
    send(plainAnswer(505, ""));
    return false;
  }
  const bool http11 = version >= 11;
  // A request body ends by its length or its last chunk, never by closing.
  if (msg.count(bhttp::field::transfer_encoding) && !p.chunked()) {
    send(plainAnswer(400, "unsupported transfer encoding"));
    return false;
  }
  size_t hosts = msg.count(bhttp::field::host);
  if (hosts > 1 || (http11 && hosts == 0)) {
    send(plainAnswer(400, hosts > 1 ? "too many Host headers" : "missing required Host header"));
    return false;
  }

  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  r.version = http11 ? "HTTP/1.1" : "HTTP/1.0";
  r.peer = c_->peer;
  for (const auto& f : msg)
    r.headers.add(std::string(f.name_string()), std::string(f.value()));
  if (!parseTarget(r.target, r)) {
    send(plainAnswer(400, "invalid request target"));
    return false;
  }

  stop_ = std::stop_source();
  {
    std::lock_guard lock(st_->mu);
    if (st_->shuttingDown)
      return false;
    c_->inRequest = true;
    c_->stop = stop_;
  }
  r.stop = stop_.get_token();

  const bool expectContinue =
      http11 && !p.is_done() && equalFold(trimSpace(r.header("Expect")), "100-continue");
  Body body(*this, p, expectContinue);
  r.body = &body;
  Writer w(*this, r, http11, http11 && msg.keep_alive());
  body.setWriter(&w);

  inHandler_ = true;
  if (p.is_done())
    bodyDone();
  const bool aborted = runHandler(r, w);
  inHandler_ = false;
  st_->monitor.unwatch(watchId_);
  watchId_ = 0;

  if (!body.done()) {
    if (body.awaitingContinue()) {
      // It may or may not send the body now; the connection cannot be reused.
      w.closeAfter();
    } else if (!w.committed()) {
      drain(body);
      if (!body.done())
        w.closeAfter();
    }
  }
  w.finish(aborted);
  if (!body.done() && !body.awaitingContinue() && w.reusable()) {
    drain(body);
    if (!body.done())
      w.closeAfter();
  }
  bool keep = w.reusable() && body.done() && !body.failed();
  {
    std::lock_guard lock(st_->mu);
    c_->inRequest = false;
  }
  return keep && !shuttingDown();
}

void connMain(std::shared_ptr<State> st, std::shared_ptr<Conn> c) {
  try {
    Session s(st, c);
    s.run();
  } catch (const std::exception& e) {
    logf("http: connection %s: %s", c->peer.c_str(), e.what());
  } catch (...) {
    logf("http: connection %s failed", c->peer.c_str());
  }
  {
    std::lock_guard lock(st->mu);
    st->conns.erase(c);
  }
  ::close(c->fd);
  std::lock_guard lock(st->mu);
  st->threads--;
  st->cv.notify_all();
}

void setSocketOptions(int fd) {
  int one = 1;
  // Event streams: every flush goes out at once.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Finds clients that vanished without closing (sleeping laptops, pulled cables).
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
#ifdef TCP_KEEPIDLE
  int idle = 15, intvl = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
#endif
#ifdef SO_NOSIGPIPE
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

// Past the connection cap: a 503 without waiting for the request, then the
// end of the connection. Nothing here blocks the accept loop.
void refuseBusy(int fd) {
  static const std::string answer = plainAnswer(503, "too many connections");
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  [[maybe_unused]] ssize_t n =
      ::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

}  // namespace

void detail::serveConnection(int fd, std::string peer, Handler h, ServerOptions opts) {
  auto st = std::make_shared<State>();
  st->handler = std::move(h);
  st->opts = opts;
  auto c = std::make_shared<Conn>();
  c->fd = fd;
  c->peer = std::move(peer);
  c->accepted = Clock::now();
  try {
    Session s(st, c);
    s.run();
  } catch (const std::exception& e) {
    logf("http: connection %s: %s", c->peer.c_str(), e.what());
  }
  st->monitor.stop();
  ::close(fd);
}

// --- Server ------------------------------------------------------------------------

struct Server::Impl {
  std::shared_ptr<State> st = std::make_shared<State>();
};

Server::Server(Handler h, ServerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->st->handler = std::move(h);
  impl_->st->opts = opts;
  if (::pipe(impl_->st->wake) == 0) {
    for (int fd : impl_->st->wake)
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(impl_->st->wake[1], F_SETFL, O_NONBLOCK);
  }
}

Server::~Server() {
  shutdown();
}

Status Server::listen(const std::string& addr) {
  auto failWith = [&](std::string cause) {
    return fail(ErrorKind::other, "listen " + addr + ": " + cause);
  };
  State& st = *impl_->st;
  {
    std::lock_guard lock(st.mu);
    if (st.listenFd >= 0)
      return failWith("already listening");
    if (st.shuttingDown)
      return failWith("server closed");
  }
  std::string host, port;
  if (!splitHostPort(addr, host, port))
    return failWith("invalid address");
  long long portNum;
  if (port.empty() || !parseInt(port, portNum) || portNum < 0 || portNum > 65535)
    return failWith("invalid port " + quote(port));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(portNum);
  int rc = ::getaddrinfo(host.empty() ? "0.0.0.0" : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0 || !res)
    return failWith("lookup " + host + ": " + lowerFirst(gai_strerror(rc)));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(res, ::freeaddrinfo);

  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0)
    return failWith(causeOf("socket", errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    int e = errno;
    ::close(fd);
    return failWith(causeOf("bind", e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return failWith(causeOf("listen", e));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  int p = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  std::lock_guard lock(st.mu);
  st.listenFd = fd;
  st.port = p;
  return {};
}

int Server::port() const {
  std::lock_guard lock(impl_->st->mu);
  return impl_->st->port;
}

Status Server::serve() {
  std::shared_ptr<State> st = impl_->st;
  int lfd;
  {
    std::lock_guard lock(st->mu);
    if (st->shuttingDown)
      return {};
    if (st->listenFd < 0)
      return fail(ErrorKind::other, "http: serve: not listening");
    if (st->serving)
      return fail(ErrorKind::other, "http: serve: already serving");
    st->serving = true;
    lfd = st->listenFd;
  }
  Status result;
  auto backoff = std::chrono::milliseconds(0);
  while (!st->shuttingDown) {
    pollfd fds[2] = {{lfd, POLLIN, 0}, {st->wake[0], POLLIN, 0}};
    int k = ::poll(fds, st->wake[0] >= 0 ? 2 : 1, st->wake[0] >= 0 ? -1 : 200);
    if (st->shuttingDown)
      break;
    if (k <= 0)
      continue;
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      result = fail(ErrorKind::other, "http: accept: listener failed");
      break;
    }
    if (!(fds[0].revents & POLLIN))
      continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO)
        continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory for now: wait for connections to end.
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                           std::chrono::milliseconds(1000));
        logf("http: accept: %s; retrying in %lldms", lowerFirst(std::strerror(e)).c_str(),
             static_cast<long long>(backoff.count()));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      result = fail(ErrorKind::other, "http: " + causeOf("accept", e));
      break;
    }
    backoff = std::chrono::milliseconds(0);
    {
      std::unique_lock lock(st->mu);
      if (st->opts.maxConnections && st->conns.size() >= st->opts.maxConnections) {
        lock.unlock();
        refuseBusy(fd);
        continue;
      }
    }
    setSocketOptions(fd);
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->peer = peerName(addr);
    c->accepted = Clock::now();
    {
      std::lock_guard lock(st->mu);
      if (st->shuttingDown) {
        ::close(fd);
        break;
      }
      st->conns.insert(c);
      st->threads++;
    }
    try {
      std::thread(connMain, st, c).detach();
    } catch (const std::system_error& e) {
      logf("http: cannot start a connection thread: %s", e.what());
      std::lock_guard lock(st->mu);
      st->conns.erase(c);
      st->threads--;
      ::close(fd);
    }
  }
  std::lock_guard lock(st->mu);
  if (st->listenFd >= 0)
    ::close(st->listenFd);
  st->listenFd = -1;
  st->serving = false;
  st->cv.notify_all();
  return result;
}

void Server::shutdown() {
  std::shared_ptr<State> st = impl_->st;
  std::vector<std::stop_source> fire;
  {
    std::unique_lock lock(st->mu);
    if (st->closed)
      return;
    st->shuttingDown = true;
    if (st->wake[1] >= 0) {
      char c = 1;
      [[maybe_unused]] ssize_t n = ::write(st->wake[1], &c, 1);
    }
    st->cv.wait(lock, [&] { return !st->serving; });
    if (st->listenFd >= 0)
      ::close(st->listenFd);
    st->listenFd = -1;
    // Idle connections (and ones still sending a header) just close; running
    // handlers are told to wrap up.
    for (const auto& c : st->conns) {
      if (c->inRequest) {
        fire.push_back(c->stop);
      } else {
        ::shutdown(c->fd, SHUT_RDWR);
      }
    }
  }
  for (auto& s : fire)
    s.request_stop();
  fire.clear();

  std::unique_lock lock(st->mu);
  if (!st->cv.wait_for(lock, st->opts.shutdownGrace, [&] { return st->threads == 0; })) {
    // Past the grace period: make every blocked read and write fail.
    for (const auto& c : st->conns) {
      ::shutdown(c->fd, SHUT_RDWR);
      fire.push_back(c->stop);
    }
    lock.unlock();
    for (auto& s : fire)
      s.request_stop();
    lock.lock();
    if (!st->cv.wait_for(lock, kAbandonAfter, [&] { return st->threads == 0; })) {
      logf("http: %zu connections still busy after shutdown; leaving them", st->threads);
      st->closed = true;
      return;
    }
  }
  st->closed = true;
  lock.unlock();
  st->monitor.stop();
}

}  // namespace stash::http
