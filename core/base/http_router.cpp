// The route table: exact and subtree patterns, clean-path and trailing-slash
// redirects.

#include "core/base/http.h"
#include "core/base/strf.h"

namespace stash::http {

// The first registration of a pattern wins; a later one is dropped without an error.
void Router::handle(std::string pattern, Handler h) {
  for (const auto& r : routes_) {
    if (r.pattern == pattern)
      return;
  }
  routes_.push_back(Route{std::move(pattern), std::move(h)});
}

namespace {

// Takes a decoded path and escapes it again, so "/q?x/" goes out as "/q%3Fx/". The raw query was
// never decoded and is copied as it is.
std::string withQuery(std::string path, const Request& r) {
  path = percentEncodePath(path);
  if (!r.rawQuery.empty()) {
    path += '?';
    path += r.rawQuery;
  }
  return path;
}

}  // namespace

void Router::operator()(Request& r, ResponseWriter& w) const {
  if (r.path.empty() || r.path.front() != '/') {
    w.headers().set("Connection", "close");
    writeText(w, 400, "400 Bad Request\n");
    return;
  }
  if (std::string clean = cleanPath(r.path); clean != r.path) {
    redirect(w, r, withQuery(clean, r), 301);
    return;
  }

  const Route* exact = nullptr;
  const Route* subtree = nullptr;
  bool folderExists = false;
  for (const auto& route : routes_) {
    const std::string& p = route.pattern;
    if (p.empty())
      continue;
    if (p == r.path) {
      exact = &route;
      break;
    }
    if (p.back() == '/') {
      // The longest matching folder wins whatever the registration order: "/maps/deep/x" prefers
      // "/maps/deep/" to "/maps/".
      if (startsWith(r.path, p) && (!subtree || p.size() > subtree->pattern.size())) {
        subtree = &route;
      }
      // One character longer and starting with the path means the pattern is the path plus a
      // slash. This is checked before subtree below, or a "/" route would swallow "/maps".
      if (p.size() == r.path.size() + 1 && startsWith(p, r.path))
        folderExists = true;
    }
  }
  if (exact) {
    exact->handler(r, w);
    return;
  }
  // "/maps" with "/maps/" registered (and no "/maps" of its own): the folder.
  if (folderExists) {
    redirect(w, r, withQuery(r.path + "/", r), 301);
    return;
  }
  if (subtree) {
    subtree->handler(r, w);
    return;
  }
  notFound(w);
}

}  // namespace stash::http
