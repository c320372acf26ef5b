#pragma once
// Token counts of Messages requests (POST /v1/messages/count_tokens). An
// Anthropic route asks Anthropic's own count; every other route (the local
// model, and the OpenAI-style clouds, which offer no such count) gets an
// estimate from the length of the request's text. A cloud that cannot be
// reached is answered with the estimate too, and the daemon marked offline,
// as a Messages request would be.

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/http.h"
#include "core/kit.h"
#include "gateway/protocol.h"
#include "gateway/route.h"
#include "gateway/routing.h"

namespace stash::gateway {

// Characters of text per token in the estimate; each message adds a few
// tokens for its role markers.
inline constexpr int64_t kCharsPerToken = 4;
inline constexpr int64_t kTokensPerMessage = 3;
// The header that marks an estimated count, and its value.
inline constexpr const char* kTokenCountHeader = "x-kit-token-count";
inline constexpr const char* kTokenCountEstimate = "estimate";

// The input tokens the request's text is likely to take: its characters
// (system, messages with their text, thinking, tool calls and results, and
// the tool definitions) over kCharsPerToken, rounded up, plus
// kTokensPerMessage per message. Images are not counted.
int64_t estimateInputTokens(const AReq& req);

struct tokenCount {
  route rt;          // the route that counted (after a fallback, the local one)
  std::string body;  // the JSON answer: Anthropic's own, or {"input_tokens": n}
  bool estimate = false;
};

// Counts the input tokens of req (decoded from the raw client body) on the
// route its model resolves to. Fails with the routing error, Anthropic's
// own error status ("upstream_error"), or 502 when its answer cannot be read.
gwResult<tokenCount> countTokens(Kit& kit, std::stop_token stop, std::string_view body,
                                 const http::Headers* client, const AReq& req);

}  // namespace stash::gateway
