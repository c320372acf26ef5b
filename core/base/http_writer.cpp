// The response writer: buffering, framing (length, chunks or until close),
// HEAD and no-body statuses, and a head that cannot be split.

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/base/http_conn.h"
#include "core/base/log.h"
#include "core/base/strf.h"

namespace stash::http::detail {

namespace {

#ifdef MSG_NOSIGNAL
// With this flag, sending to a peer that has closed fails with EPIPE instead of raising SIGPIPE,
// which would end the process by default.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

bool isTokenChar(unsigned char c) {
  // The range test also keeps NUL away from strchr, which would match it against the list's
  // terminator.
  return c > 0x20 && c < 0x7F && !std::strchr("\"(),/:;<=>?@[\\]{}", c);
}

}  // namespace

// True means the kernel accepted all n bytes, not that the peer has read them. After false, part
// of the data may already be out.
bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, kSendFlags);
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Empty parts take no slot. A fifth non-empty part fails the call before anything is sent.
bool sendParts(int fd, std::initializer_list<std::string_view> parts) {
  constexpr size_t kMax = 4;
  iovec iov[kMax];
  size_t n = 0;
  for (std::string_view p : parts) {
    if (p.empty())
      continue;
    if (n == kMax)
      return false;
    iov[n++] = {const_cast<char*>(p.data()), p.size()};
  }
  iovec* at = iov;
  while (n > 0) {
    msghdr m{};
    m.msg_iov = at;
    m.msg_iovlen = n;
    ssize_t k = ::sendmsg(fd, &m, kSendFlags);
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      return false;
    // A partial send: skip what went, go on from there.
    auto sent = static_cast<size_t>(k);
    // For parts of 10 and 20 bytes with 15 sent, the first is dropped, sent falls to 5, and the
    // second resumes 5 bytes in with 15 left.
    while (n > 0 && sent >= at->iov_len) {
      sent -= at->iov_len;
      at++;
      n--;
    }
    if (n > 0) {
      at->iov_base = static_cast<char*>(at->iov_base) + sent;
      at->iov_len -= sent;
    }
  }
  return true;
}

// A name with a character outside the token set drops the whole header silently. Line breaks and
// NULs inside the value become spaces, so "a\r\nb" stays on one line as "a  b".
void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  if (name.empty())
    return;
  for (unsigned char c : name) {
    if (!isTokenChar(c))
      return;
  }
  out.append(name);
  out += ": ";
  std::string v = trimSpace(value);
  for (char c : v)
    out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
  out += "\r\n";
}

// Only the first call counts. It copies hdrs_ into head_, so later changes to hdrs_ do not reach
// the client.
void Writer::writeHead(int status) {
  if (status_ != 0)
    return;
  if (status < 200 || status > 999) {
    logf("http: invalid status %d from handler", status);
    status = 500;
  }
  status_ = status;
  head_ = hdrs_;
  // commit picks the framing and sets this header itself; a handler's own value could contradict
  // the bytes sent.
  head_.remove("Transfer-Encoding");
  bodyAllowed_ = !isHead_ && status != 204 && status != 304;
  if (status == 204)
    head_.remove("Content-Length");
  std::string cl = head_.get("Content-Length");
  long long n;
  if (!cl.empty() && parseInt(trimSpace(cl), n) && n >= 0) {
    // The parsed number is written back so that the header and declared_ agree. An unusable length
    // is removed, and commit then chooses another framing.
    head_.set("Content-Length", std::to_string(n));
    declared_ = n;
  } else {
    head_.remove("Content-Length");
  }
  for (const auto& v : head_.values("Connection")) {
    if (equalFold(trimSpace(v), "close"))
      closeAfter_ = true;
  }
  // commit writes its own Connection line once it knows whether the connection stays open.
  head_.remove("Connection");
}

bool Writer::write(std::string_view bytes) {
  if (gone_)
    return false;
  if (status_ == 0)
    writeHead(200);
  if (bytes.empty())
    return true;
  // With 10 declared, 8 written and 5 more offered, the inner call sends 2 bytes and this one
  // returns false. The cut data fits exactly, so the recursion goes one level deep.
  if (declared_ >= 0 && written_ + static_cast<long long>(bytes.size()) > declared_) {
    if (!overrun_)
      logf("http: handler wrote more than its Content-Length %lld", declared_);
    overrun_ = true;
    bytes = bytes.substr(0, static_cast<size_t>(declared_ - written_));
    if (!bytes.empty())
      write(bytes);
    return false;
  }
  // Counted even when no body may be sent, because commit uses the total as the length of a HEAD
  // answer.
  written_ += static_cast<long long>(bytes.size());
  if (!bodyAllowed_)
    return true;
  // Holding back the start of the body lets a short answer finish with an exact Content-Length.
  if (!committed_) {
    pending_.append(bytes);
    if (pending_.size() >= kBufferBytes) {
      commit(false);
      sendOut();
    }
    return !gone_;
  }
  emitBody(bytes);
  if (out_.size() >= kBufferBytes)
    sendOut();
  return !gone_;
}

bool Writer::flush() {
  if (gone_)
    return false;
  if (status_ == 0)
    writeHead(200);
  if (!committed_)
    commit(false);
  sendOut();
  return !gone_;
}

// Fixes the framing and puts the head and the held body into out_. final means finish is calling
// with the whole body in pending_, so its size is the length.
void Writer::commit(bool final) {
  committed_ = true;
  if (!bodyAllowed_) {
    framing_ = Framing::none;
    // A HEAD answer's length is what a GET would have sent, when known.
    if (final && isHead_ && declared_ < 0 && written_ > 0) {
      head_.set("Content-Length", std::to_string(written_));
    }
  } else if (declared_ >= 0) {
    framing_ = Framing::length;
  } else if (final) {
    framing_ = Framing::length;
    declared_ = static_cast<long long>(pending_.size());
    head_.set("Content-Length", std::to_string(declared_));
  } else if (http11_) {
    framing_ = Framing::chunked;
    head_.set("Transfer-Encoding", "chunked");
  } else {
    // HTTP/1.0 has no chunks, so the end of the connection marks the end of the body.
    framing_ = Framing::untilClose;
    closeAfter_ = true;
  }
  if (bodyAllowed_ && !pending_.empty() && !head_.has("Content-Type")) {
    head_.set("Content-Type", sniffContentType(pending_));
  }
  if (!head_.has("Date"))
    head_.set("Date", httpDate(std::time(nullptr)));
  // Must follow the framing choice, which may have set closeAfter_.
  keeps_ = keepAlive_ && !closeAfter_ && !wire_.closing();

  out_ += strf("HTTP/1.%d %d %s\r\n", http11_ ? 1 : 0, status_,
               statusText(status_).empty() ? "Unknown" : std::string(statusText(status_)).c_str());
  for (const auto& h : head_.all())
    appendHeader(out_, h.name, h.value);
  if (!keeps_)
    out_ += "Connection: close\r\n";
  out_ += "\r\n";
  std::string body = std::move(pending_);
  pending_.clear();
  emitBody(body);
}

void Writer::emitBody(std::string_view data) {
  // An empty chunk would read as the end of the body, so empty data writes nothing.
  if (data.empty() || framing_ == Framing::none)
    return;
  const bool chunked = framing_ == Framing::chunked;
  if (chunked)
    out_ += strf("%zx\r\n", data.size());
  if (data.size() >= kDirectBytes) {
    // Large data is not copied: what is pending, the data and the chunk's
    // end leave in one call.
    if (!gone_ && !wire_.send({out_, data, chunked ? "\r\n" : ""}))
      gone_ = true;
    out_.clear();
    return;
  }
  out_.append(data);
  if (chunked)
    out_ += "\r\n";
}

void Writer::sendOut() {
  if (out_.empty() || gone_) {
    out_.clear();
    return;
  }
  sendRaw(out_);
  out_.clear();
}

bool Writer::sendRaw(std::string_view data) {
  if (!wire_.send(data))
    gone_ = true;
  return !gone_;
}

void Writer::finish(bool aborted) {
  if (finished_)
    return;
  finished_ = true;
  aborted = aborted || abort_;
  // Nothing has gone out yet, so no head is written at all and the connection is only marked for
  // closing.
  if (aborted && !committed_) {
    pending_.clear();
    closeAfter_ = true;
    return;
  }
  if (status_ == 0)
    writeHead(200);
  if (!committed_)
    commit(true);
  // An aborted chunked body gets no final chunk, so the client can tell that it was cut short.
  if (aborted) {
    closeAfter_ = true;
  } else if (framing_ == Framing::chunked) {
    out_ += "0\r\n\r\n";
  }
  // A body shorter than its Content-Length leaves the client waiting for the
  // rest: only closing tells it.
  if (framing_ == Framing::length && written_ < declared_)
    closeAfter_ = true;
  sendOut();
}

}  // namespace stash::http::detail
