#include <arpa/inet.h>

#include <chrono>

#include "core/base/log.h"
#include "core/base/strf.h"
#include "core/respond.h"
#include "core/server.h"

namespace stash {

namespace {

bool isIPLiteral(const std::string& h) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, h.c_str(), &v4) == 1 || inet_pton(AF_INET6, h.c_str(), &v6) == 1;
}

}  // namespace

bool hostAllowed(std::string_view hostHeader, bool lan) {
  std::string host, port;
  if (!http::splitHostPort(hostHeader, host, port))
    host = std::string(hostHeader);
  while (!host.empty() && (host.front() == '[' || host.front() == ']'))
    host.erase(0, 1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']'))
    host.pop_back();
  // A ".local" name reaches a daemon bound to loopback only through DNS
  // rebinding; on the network it is how other devices find the kit.
  return host.empty() || host == "localhost" || isIPLiteral(host) ||
         (lan && endsWith(host, ".local"));
}

bool crossOriginWrite(const http::Request& r, std::string_view host) {
  if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS")
    return false;
  // Browsers send these; command-line clients, SDKs and MCP clients do not.
  // "null" comes from sandboxed frames, data: and file: pages and some
  // redirects: a page, never this daemon's own interface.
  const std::string site = toLower(trimSpace(r.header("Sec-Fetch-Site")));
  if (site == "cross-site" || site == "same-site")
    return true;
  if (!r.headers.has("Origin"))
    return false;
  std::string origin = r.header("Origin");
  if (origin.empty())
    return false;
  if (origin == "null")
    return true;
  std::string_view o = origin;
  if (startsWith(o, "http://"))
    o.remove_prefix(7);
  if (startsWith(o, "https://"))
    o.remove_prefix(8);
  return o != host;
}

http::Handler guard(http::Handler next, bool lan) {
  return [next = std::move(next), lan](http::Request& r, http::ResponseWriter& w) {
    // An absolute URL in the request line names the host the request is for.
    const std::string host = r.authority.empty() ? r.header("Host") : r.authority;
    if (!hostAllowed(host, lan)) {
      httpError(w, 403, "unexpected Host header");
      return;
    }
    if (crossOriginWrite(r, host)) {
      httpError(w, 403, "cross-origin request refused");
      return;
    }
    next(r, w);
  };
}

http::Handler logRequests(http::Handler next) {
  return [next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
    auto start = std::chrono::steady_clock::now();
    next(r, w);
    const std::string& p = r.path;
    if (startsWith(p, "/kiwix/") || startsWith(p, "/maps/") || startsWith(p, "/ui/"))
      return;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logf("%s %s %s", r.method.c_str(), p.c_str(), formatDuration(secs).c_str());
  };
}

http::Handler noDirListing(http::Handler next) {
  return [next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
    if (r.path.empty() || r.path.back() == '/') {
      http::notFound(w);
      return;
    }
    next(r, w);
  };
}

void ownerContentHeaders(http::ResponseWriter& w) {
  w.headers().set("Content-Security-Policy", "sandbox");
  w.headers().set("X-Content-Type-Options", "nosniff");
}

http::Handler staticFolder(const Kit& kit, std::string prefix, std::string folder) {
  std::string dir = kit.root + "/" + folder;
  auto files = [dir, prefix](http::Request& r, http::ResponseWriter& w) {
    http::serveDir(w, r, dir, r.path);
  };
  return [prefix, inner = noDirListing(files)](http::Request& r, http::ResponseWriter& w) {
    ownerContentHeaders(w);
    // Strip the prefix; noDirListing and the file server see the rest.
    http::Request sub = r;
    sub.path = r.path.substr(std::min(prefix.size(), r.path.size()));
    sub.body = r.body;
    inner(sub, w);
  };
}

}  // namespace stash
