#pragma once
// Anthropic Messages → OpenAI chat: the request going up, and the answer
// (whole or streamed) coming back as an Anthropic message or event stream.
// Pure functions of their inputs, apart from the random ids.

#include <functional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"
#include "gateway/protocol.h"
#include "gateway/sse.h"

namespace stash::gateway {

// The chat request for a Messages request, with model as the upstream model
// name; local selects the local server's extras (chat_template_kwargs with
// enable_thinking). Fails with "message content: <cause>" when a message's
// content is neither a text nor a list of blocks.
Result<OReq> anthropicToOpenAI(std::string_view model, bool local, const AReq& req);

// A whole chat completion as an Anthropic message reported under model.
// Reasoning text becomes a thinking block only when thinking was requested.
AResp openAIRespToAnthropic(std::string_view model, bool thinking, const OResp& resp);

// The message as JSON text; each content block carries exactly the keys of
// its type, and blocks of other types are left out.
std::string marshalAResp(const AResp& resp);

// Writes one Anthropic stream event: its name and its data.
using AnthropicEmit = std::function<void(std::string_view event, const json::Json& data)>;

// Reads an upstream chat-completion event stream and emits the Anthropic
// event stream for it, each event as soon as the upstream piece behind it
// arrives: message_start and ping first, then the content blocks, and, when
// the upstream ends for any reason, the closing content_block_stop,
// message_delta and message_stop. Data that does not decode as a chunk is
// skipped. Returns the upstream's read error, if any, after the closing events.
Status streamOpenAIToAnthropic(ByteSource& upstream, const AnthropicEmit& emit,
                               std::string_view model, bool thinking);

}  // namespace stash::gateway
