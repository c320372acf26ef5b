/*
 * Checks outgoing HTTP requests, starts them through libcurl and collects their response bodies.
 * Both forms of open lead to openWith, which validates the method, headers and URL before it
 * creates a Transfer on the client's pool. The Transfer is handed back as a Response, which the
 * caller reads piece by piece or through readAll and readUpTo. fetch does the whole round trip and
 * returns the body in memory. Failures come back as error results, and those found while checking
 * a request carry a label with the method and the redacted URL.
 */
#include "core/base/httpc.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "core/base/httpc_transfer.h"
#include "core/base/strf.h"

namespace stash::httpc {

namespace {

// The server's own reason wins, then the standard text for the status. If both are empty, the
// number stands alone.
std::string statusLineOf(int status, std::string_view reason) {
  if (reason.empty())
    reason = statusText(status);
  if (reason.empty())
    return std::to_string(status);
  return std::to_string(status) + " " + std::string(reason);
}

// RFC 9110 token characters.
bool isToken(std::string_view s) {
  if (s.empty())
    return false;
  for (unsigned char c : s) {
    if (std::isalnum(c))
      continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool hasLineBreak(std::string_view s) {
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

bool isLoopbackHost(std::string_view host) {
  return equalFold(host, "localhost") || startsWith(host, "127.") || host == "[::1]" ||
         host == "::1";
}

// The URL must parse and speak http or https; anything else is refused
// before a connection is tried. True when its host is a loopback one; the
// URL is parsed here once for both.
Result<bool> checkUrl(const std::string& url, const std::string& label) {
  CURLU* u = curl_url();
  if (!u)
    return fail(ErrorKind::other, label + ": out of memory");
  Result<bool> out = false;
  // With flags 0 libcurl does not guess a missing scheme, so a bare "example.com/x" is refused.
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    out = fail(ErrorKind::badInput, label + ": " + curl_url_strerror(rc));
  } else {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) {
      out = fail(ErrorKind::badInput, label + ": missing protocol scheme");
    } else if (std::string_view(scheme) != "http" && std::string_view(scheme) != "https") {
      out = fail(ErrorKind::badInput, label + ": unsupported protocol scheme " + quote(scheme));
    } else if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
      out = isLoopbackHost(host);
    }
    // Either pointer may still be null here, which curl_free accepts.
    curl_free(host);
    curl_free(scheme);
  }
  curl_url_cleanup(u);
  return out;
}

Result<bool> checkRequest(const Request& req, const std::string& method, const std::string& label) {
  if (!isToken(method)) {
    return fail(ErrorKind::badInput, label + ": invalid method " + quote(method));
  }
  for (const auto& h : req.headers.all()) {
    if (!isToken(h.name)) {
      return fail(ErrorKind::badInput, label + ": invalid header name " + quote(h.name));
    }
    if (hasLineBreak(h.value)) {
      return fail(ErrorKind::badInput, label + ": invalid value for header " + quote(h.name));
    }
  }
  return checkUrl(req.url, label);
}

}  // namespace

std::string redactUrl(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos)
    return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos)
    end = url.size();
  // Searching back from the end of the authority finds its last '@', so a password containing '@'
  // is hidden whole, and an '@' in the path is ignored.
  size_t at = url.rfind('@', end);
  if (at == std::string_view::npos || at < start)
    return std::string(url);
  size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at)
    return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "xxxxx" + std::string(url.substr(at));
}

const std::string& userAgent() {
  static const std::string ua = "fern-kit/0.1 (+" + std::string(kHomePage) + ")";
  return ua;
}

std::string Response::statusLine() const {
  return statusLineOf(status, reason);
}
std::string Whole::statusLine() const {
  return statusLineOf(status, reason);
}

Result<std::string> Response::readAll(size_t cap) {
  std::string out;
  // Not zero-filled: every request would pay for clearing it.
  constexpr size_t kChunk = 64 * 1024;
  auto chunk = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    auto n = read(chunk.get(), kChunk);
    if (!n)
      return std::unexpected(n.error());
    if (*n == 0)
      return out;
    // out never exceeds cap, so the subtraction cannot wrap. With cap 10 and 8 bytes held, 2 more
    // fit and 3 fail; a body of exactly cap bytes is accepted.
    if (*n > cap - out.size())
      return fail(ErrorKind::badInput, "response body too large");
    out.append(chunk.get(), *n);
  }
}

// Unlike readAll, a longer body is no error: reading stops at cap and the rest stays unread. A cap
// of 0 returns an empty string without reading.
Result<std::string> Response::readUpTo(size_t cap) {
  std::string out;
  constexpr size_t kChunk = 64 * 1024;
  auto chunk = std::make_unique_for_overwrite<char[]>(kChunk);
  while (out.size() < cap) {
    auto n = read(chunk.get(), std::min(kChunk, cap - out.size()));
    if (!n)
      return std::unexpected(n.error());
    if (*n == 0)
      break;
    out.append(chunk.get(), *n);
  }
  return out;
}

struct Client::Impl {
  std::shared_ptr<detail::Pool> pool = std::make_shared<detail::Pool>();
};

// libcurl and OpenSSL are set up on the first request, not when a client is
// made: a daemon that never goes out never pays their memory.
static void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Client::Client() : impl_(std::make_unique<Impl>()) {}

// Defined here because the unique_ptr needs the complete Impl to delete it.
Client::~Client() = default;

Result<std::unique_ptr<Response>> Client::open(const Request& req) {
  return openWith(req, nullptr);
}

Result<std::unique_ptr<Response>> Client::open(Request&& req) {
  // The caller gave up the request, so a writable pointer to its body is passed along; the const
  // overload passes null instead.
  return openWith(req, &req.body);
}

Result<std::unique_ptr<Response>> Client::openWith(const Request& req, std::string* body) {
  const std::string method = req.method.empty() ? "GET" : req.method;
  const std::string label = method + " " + redactUrl(req.url);
  auto loopback = checkRequest(req, method, label);
  // This tests for an error, not for the bool inside: a valid URL on a remote host holds false and
  // still goes on.
  if (!loopback)
    return std::unexpected(loopback.error());
  initCurlOnce();
  auto t = std::make_unique<detail::Transfer>(impl_->pool, label);
  if (auto st = t->start(req, *loopback, body); !st)
    return std::unexpected(st.error());
  return std::unique_ptr<Response>(std::move(t));
}

Result<Whole> Client::fetch(const Request& req, size_t cap) {
  auto r = open(req);
  if (!r)
    return std::unexpected(r.error());
  auto& resp = **r;
  auto body = resp.readAll(cap);
  if (!body)
    return std::unexpected(body.error());
  // resp is a local response about to be destroyed, so its headers can be moved out.
  return Whole{resp.status, resp.reason, std::move(resp.headers), std::move(*body)};
}

}  // namespace stash::httpc
