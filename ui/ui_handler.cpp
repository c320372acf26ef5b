/*
 * Serves the browser interface by reducing the request path to a file name and trying several
 * sources in turn: the "ui" folder under the kit root, the compiled-in files, and, for names that
 * do not look like a file, the compiled-in index page. If none applies, the answer is a 404. The
 * handler keeps no state but the folder's path and looks at the disk on each request.
 */
#include "ui/ui_handler.h"

#include "core/base/fs.h"
#include "core/base/strf.h"
#include "core/safe_join.h"
#include "ui/ui_files.h"

namespace stash {

namespace {

// The last element of a slash-separated name, trailing "/" ignored.
std::string_view lastElement(std::string_view name) {
  // "vendor/" gives "vendor", and a name made only of slashes gives an empty result.
  while (!name.empty() && name.back() == '/')
    name.remove_suffix(1);
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// The last path element, trailing "/" ignored, holds a "." (a file name
// rather than a page of the single-page interface).
bool looksLikeFile(std::string_view name) {
  return lastElement(name).find('.') != std::string_view::npos;
}

void writeEmbedded(http::ResponseWriter& w, const ui::UiFile& f, std::string_view ctype) {
  std::string type(ctype);
  if (type.empty())
    type = http::sniffContentType(f.bytes.substr(0, 512));
  http::writeText(w, 200, f.bytes, type);
}

}  // namespace

namespace ui {

std::string uiFileName(std::string_view requestPath) {
  // Cleaning a path that starts with "/" drops any ".." that would climb above the root:
  // "/../../kit.json" becomes "/kit.json".
  std::string p = http::cleanPath("/" + std::string(requestPath));
  std::string_view name = p;
  name.remove_prefix(1);
  // Taken off once only, so "ui/ui/app.js" still names "ui/app.js". A bare "ui" has no slash and
  // stays as it is.
  if (startsWith(name, "ui/"))
    name.remove_prefix(3);
  if (name.empty() || name == ".")
    return "index.html";
  return std::string(name);
}

std::string_view uiContentType(std::string_view name) {
  std::string_view last = lastElement(name);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos)
    return {};
  // Only the last dot of the last element counts: "x.css.js" is a script, and "v.d/readme" has no
  // extension. The comparison is case-sensitive, so ".JS" gets no type here.
  std::string_view ext = last.substr(dot);
  if (ext == ".js" || ext == ".mjs")
    return "text/javascript; charset=utf-8";
  if (ext == ".css")
    return "text/css; charset=utf-8";
  if (ext == ".html")
    return "text/html; charset=utf-8";
  return {};
}

}  // namespace ui

http::Handler uiHandler(Kit& kit) {
  // Copied into the lambda, so the handler does not refer to the kit after this call.
  const std::string overrides = kit.root + "/ui";
  return [overrides](http::Request& r, http::ResponseWriter& w) {
    const std::string name = ui::uiFileName(r.path);
    const std::string_view ctype = ui::uiContentType(name);
    if (name == "index.html")
      w.headers().set("Cache-Control", "no-cache");

    // A folder of that name is not a file, so the request goes on to the compiled-in set.
    if (auto local = safeJoin(overrides, name); local && fsx::isFile(*local)) {
      if (!ctype.empty())
        w.headers().set("Content-Type", ctype);
      http::serveFile(w, r, *local);
      return;
    }
    if (const ui::UiFile* f = ui::findUiFile(name)) {
      writeEmbedded(w, *f, ctype);
      return;
    }
    if (!looksLikeFile(name)) {
      if (const ui::UiFile* index = ui::findUiFile("index.html")) {
        w.headers().set("Cache-Control", "no-cache");
        writeEmbedded(w, *index, kHtml);
        return;
      }
    }
    // Takes back the header set above when index.html itself was asked for and not found.
    w.headers().remove("Cache-Control");
    http::notFound(w);
  };
}

}  // namespace stash
