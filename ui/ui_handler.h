#pragma once
// The browser interface at "/": every path no other route claims.

#include <string>
#include <string_view>

#include "core/base/http.h"
#include "core/kit.h"

namespace stash {

// Serves the interface: "/" and "/ui/" give "index.html" (Cache-Control
// "no-cache"), "/ui/x" and "/x" the same file x. A file under the kit root's
// "ui" folder wins over the compiled-in copy and is served with ranges and
// modification times. A path whose last element has no "." and matches no
// file gets the compiled-in "index.html", so deep links open the page; any
// other missing file is 404 "404 page not found".
http::Handler uiHandler(Kit& kit);

namespace ui {

// The interface file a request path names: cleaned, without its leading "/"
// and one leading "ui/"; "" and "." become "index.html".
std::string uiFileName(std::string_view requestPath);
// "text/javascript; charset=utf-8" for .js and .mjs, the CSS and HTML types
// for .css and .html, empty for anything else (the server then looks at the
// first bytes).
std::string_view uiContentType(std::string_view name);

}  // namespace ui

}  // namespace stash
