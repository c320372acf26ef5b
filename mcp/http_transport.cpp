/*
 * Turns one HTTP request into one mcpProcess call: the method is screened, the body read under the
 * cap, a session id added for an initialize, and the answer written.
 */
#include "mcp/http_transport.h"

#include "core/respond.h"
#include "gateway/protocol.h"
#include "mcp/protocol.h"

namespace stash {

void handleMCP(Kit& kit, http::Request& r, http::ResponseWriter& w) {
  if (r.method == "DELETE") {
    w.writeHead(200);
    return;
  }
  if (r.method != "POST") {
    w.headers().set("Allow", "POST, DELETE");
    httpError(w, 405, "POST JSON-RPC messages to /mcp");
    return;
  }
  auto body = r.readBody(kMcpBodyLimit);
  if (!body) {
    httpError(w, 413, body.error().message);
    return;
  }
  // The cheap test first: most bodies are not an initialize.
  if (body->find("\"initialize\"") != std::string::npos) {
    // The parsed method decides, since the quoted word may also stand in params or inside a batch.
    auto m = readSingleMessage(*body);
    if (m && m->method == "initialize")
      w.headers().set("Mcp-Session-Id", gateway::randID(""));
  }
  auto answer = mcpProcess(kit, r.stop, *body);
  if (!answer) {
    w.writeHead(202);
    return;
  }
  w.headers().set("Content-Type", "application/json");
  w.writeHead(200);
  w.write(*answer);
}

}  // namespace stash
