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

bool hostAllowed(std::string_view hostHeader) {
  std::string host, port;
  if (!http::splitHostPort(hostHeader, host, port)) host = std::string(hostHeader);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(0, 1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
  return host.empty() || host == "localhost" || isIPLiteral(host) || endsWith(host, ".local");
}

http::Handler guard(http::Handler next) {
  return [next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
    std::string host = r.header("Host");
    if (!hostAllowed(host)) {
      httpError(w, 403, "unexpected Host header");
      return;
    }
    if (r.method != "GET" && r.method != "HEAD" && r.method != "OPTIONS") {
      std::string origin = r.header("Origin");
      if (!origin.empty() && origin != "null") {
        std::string_view o = origin;
        if (startsWith(o, "http://")) o.remove_prefix(7);
        if (startsWith(o, "https://")) o.remove_prefix(8);
        if (o != host) {
          httpError(w, 403, "cross-origin request refused");
          return;
        }
      }
    }
    next(r, w);
  };
}

http::Handler logRequests(http::Handler next) {
  return [next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
    auto start = std::chrono::steady_clock::now();
    next(r, w);
    const std::string& p = r.path;
    if (startsWith(p, "/kiwix/") || startsWith(p, "/maps/") || startsWith(p, "/ui/")) return;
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

http::Handler staticFolder(const Kit& kit, std::string prefix, std::string folder) {
  std::string dir = kit.root + "/" + folder;
  auto files = [dir, prefix](http::Request& r, http::ResponseWriter& w) {
    http::serveDir(w, r, dir, r.path);
  };
  return [prefix, inner = noDirListing(files)](http::Request& r, http::ResponseWriter& w) {
    // Strip the prefix; noDirListing and the file server see the rest.
    http::Request sub = r;
    sub.path = r.path.substr(std::min(prefix.size(), r.path.size()));
    sub.body = r.body;
    inner(sub, w);
  };
}

}  // namespace stash
