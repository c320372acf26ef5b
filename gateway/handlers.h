#pragma once
// The gateway's HTTP endpoints: /v1/messages (Anthropic Messages),
// /v1/chat/completions (OpenAI chat), /v1/models, and the rest of /v1/ (token
// counts, single models, and the protocols' error for unknown paths). Each
// request runs on its own thread; its departure cancels the upstream request.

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

// Everything else under /v1/, for the clients that call more than the three:
// - POST /v1/messages/count_tokens: {"input_tokens": n}, Anthropic's own
//   count on Anthropic routes, else an estimate marked by the header
//   "x-kit-token-count: estimate" (count_tokens.h); errors in the Anthropic
//   shape, other methods 405 {"error": "POST only"}.
// - /v1/models/{id}, any method: the entry of the model list with that id, or
//   404 "not_found_error".
// - any other path: 404 "not_found_error".
// Errors outside /v1/messages/ take the OpenAI shape unless the client sent
// "anthropic-version".
void handleV1(Kit& kit, http::Request& r, http::ResponseWriter& w);

inline constexpr const char* kModelsPrefix = "/v1/models/";

}  // namespace stash::gateway
