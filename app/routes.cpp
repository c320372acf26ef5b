/*
 * Builds the table that sends each URL path to its handler. Most entries are lambdas that pass the
 * kit, the request and the response to a handler function; the static folders, the two proxies and
 * the UI are handler objects made while the table is being filled. run() sets the kit's port,
 * calls routes() once and hands the finished table to serve.
 */
#include "app/routes.h"

#include "children/proxy.h"
#include "core/respond.h"
#include "core/server.h"
#include "core/settings.h"
#include "core/status.h"
#include "fetch/handle_fetch.h"
#include "field/almanac.h"
#include "field/brief.h"
#include "field/location.h"
#include "field/weather.h"
#include "gateway/handlers.h"
#include "library/article.h"
#include "library/ask.h"
#include "library/documents.h"
#include "library/search.h"
#include "maps/map_list.h"
#include "maps/tiles.h"
#include "maps/tracks.h"
#include "mcp/http_transport.h"
#include "sync/hub_sync.h"
#include "sync/smart_sync.h"
#include "ui/ui_handler.h"

namespace stash {

http::Router routes(Kit& kit) {
  http::Router t;
  // The lambdas copy this pointer, so the table does not own the kit and must not outlive it.
  // run() declares the kit before the table, which is therefore destroyed first.
  auto k = &kit;
  t.handle("/api/status",
           [k](http::Request& r, http::ResponseWriter& w) { handleStatus(*k, r, w); });
  t.handle("/api/config",
           [k](http::Request& r, http::ResponseWriter& w) { handleConfig(*k, r, w); });
  t.handle("/api/fetch", [k](http::Request& r, http::ResponseWriter& w) { handleFetch(*k, r, w); });
  t.handle("/api/search",
           [k](http::Request& r, http::ResponseWriter& w) { handleSearch(*k, r, w); });
  t.handle("/api/article",
           [k](http::Request& r, http::ResponseWriter& w) { handleArticle(*k, r, w); });
  t.handle("/api/weather",
           [k](http::Request& r, http::ResponseWriter& w) { field::handleWeather(*k, r, w); });
  t.handle("/api/maps", [k](http::Request& r, http::ResponseWriter& w) { handleMaps(*k, r, w); });
  t.handle("/api/ask", [k](http::Request& r, http::ResponseWriter& w) { handleAsk(*k, r, w); });
  t.handle("/api/sync", [k](http::Request& r, http::ResponseWriter& w) { handleSync(*k, r, w); });
  t.handle("/v1/messages",
           [k](http::Request& r, http::ResponseWriter& w) { gateway::handleMessages(*k, r, w); });
  t.handle("/v1/chat/completions", [k](http::Request& r, http::ResponseWriter& w) {
    gateway::handleChatCompletions(*k, r, w);
  });
  t.handle("/v1/models",
           [k](http::Request& r, http::ResponseWriter& w) { gateway::handleModels(*k, r, w); });
  // Shares its prefix with the three /v1 paths above and is registered after them; keep new
  // specific /v1 paths above it too.
  t.handle("/v1/", [k](http::Request& r, http::ResponseWriter& w) { gateway::handleV1(*k, r, w); });
  t.handle("/mcp", [k](http::Request& r, http::ResponseWriter& w) { handleMCP(*k, r, w); });
  // The prefix is given twice, once to the table and once to the handler, so a renamed path must
  // change in both places.
  t.handle("/maps/", staticFolder(kit, "/maps/", "maps"));
  t.handle("/voice/", staticFolder(kit, "/voice/", "voice"));
  t.handle("/files/", [k](http::Request& r, http::ResponseWriter& w) { handleFiles(*k, r, w); });
  t.handle("/tiles/", [k](http::Request& r, http::ResponseWriter& w) { handleTiles(*k, r, w); });
  t.handle("/api/tracks",
           [k](http::Request& r, http::ResponseWriter& w) { handleTracks(*k, r, w); });
  t.handle("/api/almanac",
           [k](http::Request& r, http::ResponseWriter& w) { field::handleAlmanac(*k, r, w); });
  t.handle("/api/brief",
           [k](http::Request& r, http::ResponseWriter& w) { field::handleBrief(*k, r, w); });
  t.handle("/api/location",
           [k](http::Request& r, http::ResponseWriter& w) { field::handleLocation(*k, r, w); });
  t.handle("/api/smartsync",
           [k](http::Request& r, http::ResponseWriter& w) { handleSmartSync(*k, r, w); });
  // Called once, here, and not for each request: the kit must be fully set up before routes()
  // runs.
  t.handle("/kiwix/", kiwixProxy(kit));
  t.handle("/llm/", llamaProxy(kit));
  // The shortest path, a prefix of all the others, so it stays last.
  t.handle("/", uiHandler(kit));
  return t;
}

}  // namespace stash
