#pragma once
// The daemon's HTTP server: start-up with the already-running test, the
// request guard and logger, the static folders, and graceful shutdown.

#include <stop_token>
#include <string>

#include "core/base/http.h"
#include "core/kit.h"

namespace stash {

// Host test, then (for methods other than GET, HEAD and OPTIONS) the Origin
// test; refused requests get 403 and are not logged.
http::Handler guard(http::Handler next);
// Logs "METHOD /path 3ms" when the handler returns, except under /kiwix/,
// /maps/ and /ui/.
http::Handler logRequests(http::Handler next);
// 404 "404 page not found" for an empty path or one ending in "/".
http::Handler noDirListing(http::Handler next);

// Whether a Host header value is one the daemon answers to.
bool hostAllowed(std::string_view host);

// A static folder under the kit root, mounted at prefix ("/maps/").
http::Handler staticFolder(const Kit& kit, std::string prefix, std::string folder);

// Runs the daemon until stop fires (success) or the server fails. routes is
// the route table; it is wrapped as guard(logRequests(routes)).
Status serve(Kit& kit, std::stop_token stop, bool lan, bool startChildren, bool open,
             http::Handler routes);

}  // namespace stash
