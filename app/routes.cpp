#include "app/routes.h"

#include "children/proxy.h"
#include "core/respond.h"
#include "core/server.h"
#include "core/settings.h"
#include "core/status.h"
#include "gateway/handlers.h"
#include "library/article.h"
#include "library/ask.h"
#include "library/documents.h"
#include "library/search.h"
#include "fetch/handle_fetch.h"
#include "mcp/http_transport.h"
#include "sync/hub_sync.h"

namespace stash {

namespace {

// A route whose feature this build does not have yet: the method rule of the
// route still holds, then 404.
http::Handler notAvailable(const char* onlyMethod, const char* methodMessage) {
  return [onlyMethod, methodMessage](http::Request& r, http::ResponseWriter& w) {
    if (onlyMethod && r.method != onlyMethod) {
      httpError(w, 405, methodMessage);
      return;
    }
    httpError(w, 404, "not available in this build");
  };
}

const char* kHomePage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>stashd</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>body{font:16px/1.5 system-ui,sans-serif;max-width:40em;margin:3em auto;padding:0 1em}
pre{background:#f4f4f4;padding:1em;overflow:auto}</style></head>
<body><h1>stashd</h1><p>The kit daemon is running. Its status:</p><pre id="s">loading…</pre>
<script>fetch('/api/status').then(r=>r.json()).then(j=>{document.getElementById('s').textContent=JSON.stringify(j,null,2)})</script>
</body></html>
)";

}  // namespace

http::Router routes(Kit& kit) {
  http::Router t;
  auto k = &kit;
  t.handle("/api/status", [k](http::Request& r, http::ResponseWriter& w) { handleStatus(*k, r, w); });
  t.handle("/api/config", [k](http::Request& r, http::ResponseWriter& w) { handleConfig(*k, r, w); });
  t.handle("/api/fetch", [k](http::Request& r, http::ResponseWriter& w) { handleFetch(*k, r, w); });
  t.handle("/api/search", [k](http::Request& r, http::ResponseWriter& w) { handleSearch(*k, r, w); });
  t.handle("/api/article", [k](http::Request& r, http::ResponseWriter& w) { handleArticle(*k, r, w); });
  t.handle("/api/weather", notAvailable(nullptr, nullptr));
  t.handle("/api/maps", notAvailable(nullptr, nullptr));
  t.handle("/api/ask", [k](http::Request& r, http::ResponseWriter& w) { handleAsk(*k, r, w); });
  t.handle("/api/sync", [k](http::Request& r, http::ResponseWriter& w) { handleSync(*k, r, w); });
  t.handle("/v1/messages",
           [k](http::Request& r, http::ResponseWriter& w) { gateway::handleMessages(*k, r, w); });
  t.handle("/v1/chat/completions", [k](http::Request& r, http::ResponseWriter& w) {
    gateway::handleChatCompletions(*k, r, w);
  });
  t.handle("/v1/models",
           [k](http::Request& r, http::ResponseWriter& w) { gateway::handleModels(*k, r, w); });
  t.handle("/v1/", [k](http::Request& r, http::ResponseWriter& w) { gateway::handleV1(*k, r, w); });
  t.handle("/mcp", [k](http::Request& r, http::ResponseWriter& w) { handleMCP(*k, r, w); });
  t.handle("/maps/", staticFolder(kit, "/maps/", "maps"));
  t.handle("/voice/", staticFolder(kit, "/voice/", "voice"));
  t.handle("/files/", [k](http::Request& r, http::ResponseWriter& w) { handleFiles(*k, r, w); });
  t.handle("/tiles/", notAvailable(nullptr, nullptr));
  t.handle("/api/tracks", [](http::Request& r, http::ResponseWriter& w) {
    if (r.method != "GET" && r.method != "POST") {
      httpError(w, 405, "GET or POST");
      return;
    }
    httpError(w, 404, "not available in this build");
  });
  t.handle("/api/almanac", notAvailable(nullptr, nullptr));
  t.handle("/api/brief", notAvailable(nullptr, nullptr));
  t.handle("/api/location", notAvailable(nullptr, nullptr));
  t.handle("/api/smartsync", notAvailable(nullptr, nullptr));
  t.handle("/kiwix/", kiwixProxy(kit));
  t.handle("/llm/", llamaProxy(kit));
  t.handle("/", [](http::Request& r, http::ResponseWriter& w) {
    if (r.path != "/" && r.path != "/index.html") {
      http::notFound(w);
      return;
    }
    http::writeText(w, 200, kHomePage, "text/html; charset=utf-8");
  });
  return t;
}

}  // namespace stash
