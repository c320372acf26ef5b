#pragma once
// MCP over HTTP at /mcp: one JSON-RPC body per POST, answered as plain JSON.

#include "core/base/http.h"
#include "core/kit.h"

namespace stash {

// Largest POST body accepted; a larger one gets 413.
inline constexpr size_t kMcpBodyLimit = 4 * 1024 * 1024;

// POST: the answer of mcpProcess with 200, or 202 with no body when there is
// nothing to answer; an initialize gets a fresh "Mcp-Session-Id" (issued,
// never required). DELETE: 200. Anything else: 405 with "Allow: POST, DELETE".
void handleMCP(Kit& kit, http::Request& r, http::ResponseWriter& w);

}  // namespace stash
