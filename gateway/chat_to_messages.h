#pragma once
// OpenAI chat → Anthropic Messages: a chat request going to an Anthropic
// upstream, and its answer (whole or streamed) coming back as a chat
// completion. Pure functions of their inputs, apart from the random ids.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "gateway/protocol.h"
#include "gateway/sse.h"

namespace stash::gateway {

// A chat message's content (absent, null, a text, or a list of content
// parts) as Anthropic blocks: text parts as "text" blocks, image parts as
// "image" blocks (data URLs as base64 sources). Parts that cannot be read,
// and other part types, are dropped.
std::vector<ABlock> openAIContentBlocks(const json::Raw& content);
// The texts of that content joined by "\n"; images are dropped.
std::string openAIContentText(const json::Raw& content);

// The Messages request for the raw chat request body, with model as the
// upstream model name. Fails with the reader's message when the body does not
// read as a chat request.
Result<AReq> openAIToAnthropic(std::string_view body, std::string_view model);

// A whole Anthropic message as a chat completion reported under model, with
// created (seconds since 1970) as its time. Thinking blocks are dropped.
OResp anthropicRespToOpenAI(std::string_view model, int64_t created, const AResp& resp);

// Writes the bytes of one chunk as a data-only event.
using ChunkEmit = std::function<void(std::string_view chunk)>;

// Reads an upstream Anthropic event stream and emits a chat chunk for each
// event that has a counterpart, as soon as the event arrives. Stops cleanly
// after "message_stop" (with a closing usage chunk when includeUsage) and
// after an "error" event (passed on as {"error": {...}}). Events that do not
// read are skipped. Returns the upstream's read error, if any; the caller
// writes the closing "[DONE]" in every case.
Status streamAnthropicToOpenAI(ByteSource& upstream, const ChunkEmit& emit, std::string_view model,
                               int64_t created, bool includeUsage);

}  // namespace stash::gateway
