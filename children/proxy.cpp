#include "children/proxy.h"

#include <array>
#include <memory>
#include <optional>

#include "children/servers.h"
#include "core/base/httpc.h"
#include "core/base/strf.h"
#include "core/respond.h"

namespace stash {

namespace {

// Headers that belong to one connection, never forwarded in either direction.
constexpr std::array<std::string_view, 9> kHopByHop = {"Connection",
                                                       "Proxy-Connection",
                                                       "Keep-Alive",
                                                       "Proxy-Authenticate",
                                                       "Proxy-Authorization",
                                                       "Te",
                                                       "Trailer",
                                                       "Transfer-Encoding",
                                                       "Upgrade"};

// The hop-by-hop names plus those the Connection header lists.
std::vector<std::string> connectionHeaders(const http::Headers& h) {
  std::vector<std::string> out(kHopByHop.begin(), kHopByHop.end());
  for (const auto& v : h.values("Connection")) {
    size_t start = 0;
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      if (comma == std::string::npos)
        comma = v.size();
      std::string name = trimSpace(std::string_view(v).substr(start, comma - start));
      if (!name.empty())
        out.push_back(std::move(name));
      start = comma + 1;
    }
  }
  return out;
}

bool listed(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names) {
    if (equalFold(n, name))
      return true;
  }
  return false;
}

// The path to request upstream, undecoded as the client sent it.
std::string upstreamPath(const http::Request& r, const std::string& strip) {
  std::string path = r.rawPath.empty() ? http::percentEncodePath(r.path) : r.rawPath;
  if (!strip.empty()) {
    if (startsWith(path, strip)) {
      path.erase(0, strip.size());
    } else if (startsWith(r.path, strip)) {
      // The prefix itself was sent percent-encoded.
      path = http::percentEncodePath(std::string_view(r.path).substr(strip.size()));
    }
  }
  if (path.empty() || path.front() != '/')
    path.insert(path.begin(), '/');
  if (!r.rawQuery.empty())
    path += "?" + r.rawQuery;
  return path;
}

std::string clientIP(const std::string& peer) {
  std::string host, port;
  if (http::splitHostPort(peer, host, port))
    return host;
  return peer;
}

// Whether the client sends a body, and its length when it said so.
bool hasBody(const http::Request& r, std::optional<long long>& length) {
  if (!r.body)
    return false;
  long long n = 0;
  if (parseInt(trimSpace(r.header("Content-Length")), n) && n >= 0) {
    length = n;
    return n > 0;
  }
  return r.headers.has("Transfer-Encoding");
}

// Answers from the child servers must not open the daemon to other web
// sites, whatever the child allows.
bool crossOriginPermission(std::string_view name) {
  return name.size() >= 15 && equalFold(name.substr(0, 15), "Access-Control-");
}

void serveProxy(httpc::Client& client, const proxyTarget& t, http::Request& r,
                http::ResponseWriter& w) {
  httpc::Request up;
  up.method = r.method;
  up.url = t.base + upstreamPath(r, t.strip);
  up.stop = r.stop;
  up.followRedirects = false;

  const auto drop = connectionHeaders(r.headers);
  std::string forwardedFor;
  for (const auto& h : r.headers.all()) {
    // curl frames the body itself; an Expect was answered on our side.
    if (listed(drop, h.name) || equalFold(h.name, "Content-Length") ||
        equalFold(h.name, "Expect")) {
      continue;
    }
    if (equalFold(h.name, "X-Forwarded-For")) {
      forwardedFor += (forwardedFor.empty() ? "" : ", ") + h.value;
      continue;
    }
    up.headers.add(h.name, h.value);
  }
  if (!r.peer.empty()) {
    forwardedFor += (forwardedFor.empty() ? "" : ", ") + clientIP(r.peer);
  }
  if (!forwardedFor.empty())
    up.headers.set("X-Forwarded-For", forwardedFor);

  // The body goes upstream as it arrives, never held whole.
  std::optional<Error> bodyErr;
  if (hasBody(r, up.bodyLength)) {
    up.bodySource = [&r, &bodyErr](char* buf, size_t n) -> Result<size_t> {
      auto got = r.body->read(buf, n);
      if (!got)
        bodyErr = got.error();
      return got;
    };
  }

  auto opened = client.open(up);
  if (!opened) {
    if (isCanceled(opened.error()) || r.stop.stop_requested())
      return;
    if (bodyErr) {
      httpError(w, 400, bodyErr->message);
      return;
    }
    httpError(w, 503, t.downError);
    return;
  }
  auto& resp = **opened;
  const auto dropBack = connectionHeaders(resp.headers);
  for (const auto& h : resp.headers.all()) {
    if (!listed(dropBack, h.name) && !crossOriginPermission(h.name))
      w.headers().add(h.name, h.value);
  }
  if (!t.contentPolicy.empty())
    w.headers().set("Content-Security-Policy", t.contentPolicy);
  w.writeHead(resp.status);
  if (r.method == "HEAD")
    return;
  // A body of unknown length may be a stream that stays silent for a while:
  // its head goes out at once. A sized body's head travels with its bytes.
  if (!resp.headers.has("Content-Length") && !w.flush())
    return;

  // Whatever has arrived is passed on at once: a read returns what is
  // buffered, and the buffer behind it is bounded, so a slow client slows
  // the upstream instead of growing memory.
  constexpr size_t kChunk = 32 * 1024;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);  // not zero-filled
  for (;;) {
    auto n = resp.read(buf.get(), kChunk);
    if (!n) {
      // An answer cut off upstream must not reach the client as a whole one.
      w.abort();
      return;
    }
    if (*n == 0)
      return;
    if (!w.write(std::string_view(buf.get(), *n)) || !w.flush())
      return;
  }
}

}  // namespace

http::Handler reverseProxy(std::shared_ptr<httpc::Client> client, proxyTarget t) {
  if (!client)
    client = std::make_shared<httpc::Client>();
  return [client, t = std::move(t)](http::Request& r, http::ResponseWriter& w) {
    serveProxy(*client, t, r, w);
  };
}

http::Handler kiwixProxy(Kit& kit) {
  return reverseProxy(kit.httpc,
                      {strf("http://127.0.0.1:%d", kKiwixPort), "",
                       "library server (kiwix-serve) is not running", kLibraryPagePolicy});
}

http::Handler llamaProxy(Kit& kit) {
  return reverseProxy(kit.httpc, {strf("http://127.0.0.1:%d", kLlamaPort), "/llm",
                                  "local model server (llama-server) is not running", ""});
}

}  // namespace stash
