#pragma once
// The gateway's HTTP endpoints: /v1/messages (Anthropic Messages),
// /v1/chat/completions (OpenAI chat) and /v1/models. Each request runs on its
// own thread; its departure cancels the upstream request.

#include "core/base/http.h"
#include "core/kit.h"

namespace stash::gateway {

// The most a request body may hold.
inline constexpr size_t kGatewayBodyLimit = 64u << 20;

// POST only (else 405 {"error": "POST only"}). Errors are written in the
// Anthropic error shape.
void handleMessages(Kit& kit, http::Request& r, http::ResponseWriter& w);
// POST only. Errors are written in the OpenAI error shape.
void handleChatCompletions(Kit& kit, http::Request& r, http::ResponseWriter& w);
// Any method: the local chat model when its file is present, "auto", and one
// entry per cloud provider with a key.
void handleModels(Kit& kit, http::Request& r, http::ResponseWriter& w);

}  // namespace stash::gateway
