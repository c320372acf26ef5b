#pragma once
// The daemon's HTTP server: start-up with the already-running test, the
// request guard and logger, the static folders, and graceful shutdown.

#include <stop_token>
#include <string>

#include "core/base/http.h"
#include "core/kit.h"

namespace stash {

// Host test, then (for methods other than GET, HEAD and OPTIONS) the Origin
// test; refused requests get 403 and are not logged. lan: the daemon serves
// the network, so ".local" names are hosts it answers to.
http::Handler guard(http::Handler next, bool lan);
// Logs "METHOD /path 3ms" when the handler returns, except under /kiwix/,
// /maps/ and /ui/.
http::Handler logRequests(http::Handler next);
// 404 "404 page not found" for an empty path or one ending in "/".
http::Handler noDirListing(http::Handler next);

// Whether a Host header value is one the daemon answers to.
bool hostAllowed(std::string_view host, bool lan);
// Whether a request is a write (not GET, HEAD or OPTIONS) sent by a page of
// another origin: Origin "null" or another host, or Sec-Fetch-Site
// "cross-site" or "same-site". host is the host the request is for.
bool crossOriginWrite(const http::Request& r, std::string_view host);

// Files from the kit's folders are content, not part of the interface: a
// page among them (HTML, SVG, XHTML, or anything a browser would sniff as
// such) runs in a sandbox apart from the daemon's origin, so its scripts
// cannot call the daemon's API. Set on every answer of /files/, /maps/ and
// /voice/.
void ownerContentHeaders(http::ResponseWriter& w);

// A static folder under the kit root, mounted at prefix ("/maps/"); every
// answer carries ownerContentHeaders.
http::Handler staticFolder(const Kit& kit, std::string prefix, std::string folder);

// Runs the daemon until stop fires (success) or the server fails. routes is
// the route table; it is wrapped as guard(logRequests(routes)).
Status serve(Kit& kit, std::stop_token stop, bool lan, bool startChildren, bool open,
             http::Handler routes);

}  // namespace stash
