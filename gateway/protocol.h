#pragma once
// The records of the two model protocols the gateway speaks (Anthropic
// Messages and OpenAI chat completions), and the small helpers both
// translation directions share.
//
// Reading is the JSON layer's lenient reading (names match without regard to
// case, unknown members are skipped). Writing keeps the member order below;
// values the gateway builds from maps (events, content parts, error bodies)
// are written with sorted keys. Raw members hold any JSON value unparsed and
// are written back semantically unchanged.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace stash::gateway {

// ---------------------------------------------------------------------------
// Anthropic side

struct AImageSource {
  std::string type;  // "base64" or "url"
  std::string mediaType, data, url;
  static constexpr auto members =
      std::tuple{json::member("type", &AImageSource::type),
                 json::member("media_type", &AImageSource::mediaType, json::omitEmpty),
                 json::member("data", &AImageSource::data, json::omitEmpty),
                 json::member("url", &AImageSource::url, json::omitEmpty)};
};

// A content block of any type; each type uses some of the fields.
struct ABlock {
  std::string type;
  std::string text;
  std::string id;
  std::string name;
  json::Raw input;
  std::string toolUseId;
  json::Raw content;  // a tool result's content: a text or a list of blocks
  bool isError = false;
  std::optional<AImageSource> source;
  std::string thinking;
  std::string signature;
  static constexpr auto members =
      std::tuple{json::member("type", &ABlock::type),
                 json::member("text", &ABlock::text, json::omitEmpty),
                 json::member("id", &ABlock::id, json::omitEmpty),
                 json::member("name", &ABlock::name, json::omitEmpty),
                 json::member("input", &ABlock::input, json::omitEmpty),
                 json::member("tool_use_id", &ABlock::toolUseId, json::omitEmpty),
                 json::member("content", &ABlock::content, json::omitEmpty),
                 json::member("is_error", &ABlock::isError, json::omitEmpty),
                 json::member("source", &ABlock::source, json::omitEmpty),
                 json::member("thinking", &ABlock::thinking, json::omitEmpty),
                 json::member("signature", &ABlock::signature, json::omitEmpty)};
};

struct AMsg {
  std::string role;
  json::Raw content;  // a text or a list of blocks
  static constexpr auto members =
      std::tuple{json::member("role", &AMsg::role), json::member("content", &AMsg::content)};
};

struct ATool {
  std::string name;
  std::string description;
  json::Raw inputSchema;
  std::string type;  // empty or "custom" for client tools; else a server tool
  static constexpr auto members =
      std::tuple{json::member("name", &ATool::name),
                 json::member("description", &ATool::description, json::omitEmpty),
                 json::member("input_schema", &ATool::inputSchema, json::omitEmpty),
                 json::member("type", &ATool::type, json::omitEmpty)};
};

// A Messages request.
struct AReq {
  std::string model;
  std::vector<AMsg> messages;
  json::Raw system;  // a text or a list of blocks
  int64_t maxTokens = 0;
  bool stream = false;
  std::optional<double> temperature;
  std::optional<double> topP;
  std::optional<int64_t> topK;
  std::vector<std::string> stopSequences;
  std::vector<ATool> tools;
  json::Raw toolChoice;
  json::Raw thinking;
  json::Raw metadata;
  static constexpr auto members =
      std::tuple{json::member("model", &AReq::model),
                 json::member("messages", &AReq::messages),
                 json::member("system", &AReq::system, json::omitEmpty),
                 json::member("max_tokens", &AReq::maxTokens),
                 json::member("stream", &AReq::stream, json::omitEmpty),
                 json::member("temperature", &AReq::temperature, json::omitEmpty),
                 json::member("top_p", &AReq::topP, json::omitEmpty),
                 json::member("top_k", &AReq::topK, json::omitEmpty),
                 json::member("stop_sequences", &AReq::stopSequences, json::omitEmpty),
                 json::member("tools", &AReq::tools, json::omitEmpty),
                 json::member("tool_choice", &AReq::toolChoice, json::omitEmpty),
                 json::member("thinking", &AReq::thinking, json::omitEmpty),
                 json::member("metadata", &AReq::metadata, json::omitEmpty)};
};

struct AUsage {
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
  static constexpr auto members = std::tuple{json::member("input_tokens", &AUsage::inputTokens),
                                             json::member("output_tokens", &AUsage::outputTokens)};
};

// A whole Messages answer. Written to clients through marshalAResp, which
// gives each block exactly the keys of its type.
struct AResp {
  std::string id;
  std::string type;
  std::string role;
  std::string model;
  std::vector<ABlock> content;
  std::string stopReason;
  std::optional<std::string> stopSequence;
  AUsage usage;
  static constexpr auto members =
      std::tuple{json::member("id", &AResp::id),
                 json::member("type", &AResp::type),
                 json::member("role", &AResp::role),
                 json::member("model", &AResp::model),
                 json::member("content", &AResp::content, json::alwaysArray),
                 json::member("stop_reason", &AResp::stopReason),
                 json::member("stop_sequence", &AResp::stopSequence),
                 json::member("usage", &AResp::usage)};
};

// ---------------------------------------------------------------------------
// OpenAI side

struct OStreamOpts {
  bool includeUsage = false;
  static constexpr auto members =
      std::tuple{json::member("include_usage", &OStreamOpts::includeUsage)};
};

struct OFunction {
  std::string name;
  std::string arguments;  // JSON text as the model wrote it
  static constexpr auto members =
      std::tuple{json::member("name", &OFunction::name, json::omitEmpty),
                 json::member("arguments", &OFunction::arguments)};
};

struct OToolCall {
  std::optional<int64_t> index;  // streams only: which call a piece belongs to
  std::string id;
  std::string type;
  OFunction function;
  static constexpr auto members =
      std::tuple{json::member("index", &OToolCall::index, json::omitEmpty),
                 json::member("id", &OToolCall::id, json::omitEmpty),
                 json::member("type", &OToolCall::type, json::omitEmpty),
                 json::member("function", &OToolCall::function)};
};

struct OMsg {
  std::string role;
  json::Raw content;  // a text, a list of content parts, or null
  std::vector<OToolCall> toolCalls;
  std::string toolCallId;
  std::string name;
  std::string reasoningContent;
  static constexpr auto members =
      std::tuple{json::member("role", &OMsg::role),
                 json::member("content", &OMsg::content, json::omitEmpty),
                 json::member("tool_calls", &OMsg::toolCalls, json::omitEmpty),
                 json::member("tool_call_id", &OMsg::toolCallId, json::omitEmpty),
                 json::member("name", &OMsg::name, json::omitEmpty),
                 json::member("reasoning_content", &OMsg::reasoningContent, json::omitEmpty)};
};

struct OToolFunDef {
  std::string name;
  std::string description;
  json::Raw parameters;
  static constexpr auto members =
      std::tuple{json::member("name", &OToolFunDef::name),
                 json::member("description", &OToolFunDef::description, json::omitEmpty),
                 json::member("parameters", &OToolFunDef::parameters, json::omitEmpty)};
};

struct OTool {
  std::string type;
  OToolFunDef function;
  static constexpr auto members =
      std::tuple{json::member("type", &OTool::type), json::member("function", &OTool::function)};
};

// A chat request.
struct OReq {
  std::string model;
  std::vector<OMsg> messages;
  std::optional<int64_t> maxTokens;
  bool stream = false;
  std::optional<OStreamOpts> streamOptions;
  std::optional<double> temperature;
  std::optional<double> topP;
  std::optional<int64_t> topK;
  std::vector<std::string> stop;
  std::vector<OTool> tools;
  json::Raw toolChoice;
  std::optional<bool> parallelToolCalls;
  std::map<std::string, json::Json> chatTemplateKwargs;
  static constexpr auto members =
      std::tuple{json::member("model", &OReq::model),
                 json::member("messages", &OReq::messages),
                 json::member("max_tokens", &OReq::maxTokens, json::omitEmpty),
                 json::member("stream", &OReq::stream, json::omitEmpty),
                 json::member("stream_options", &OReq::streamOptions, json::omitEmpty),
                 json::member("temperature", &OReq::temperature, json::omitEmpty),
                 json::member("top_p", &OReq::topP, json::omitEmpty),
                 json::member("top_k", &OReq::topK, json::omitEmpty),
                 json::member("stop", &OReq::stop, json::omitEmpty),
                 json::member("tools", &OReq::tools, json::omitEmpty),
                 json::member("tool_choice", &OReq::toolChoice, json::omitEmpty),
                 json::member("parallel_tool_calls", &OReq::parallelToolCalls, json::omitEmpty),
                 json::member("chat_template_kwargs", &OReq::chatTemplateKwargs, json::omitEmpty)};
};

struct OUsage {
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  int64_t totalTokens = 0;
  static constexpr auto members =
      std::tuple{json::member("prompt_tokens", &OUsage::promptTokens),
                 json::member("completion_tokens", &OUsage::completionTokens),
                 json::member("total_tokens", &OUsage::totalTokens)};
};

struct OChoice {
  int64_t index = 0;
  OMsg message;
  std::string finishReason;
  static constexpr auto members =
      std::tuple{json::member("index", &OChoice::index), json::member("message", &OChoice::message),
                 json::member("finish_reason", &OChoice::finishReason)};
};

// A whole chat completion.
struct OResp {
  std::string id;
  std::string object;
  int64_t created = 0;  // seconds since 1970
  std::string model;
  std::vector<OChoice> choices;
  std::optional<OUsage> usage;
  static constexpr auto members =
      std::tuple{json::member("id", &OResp::id),
                 json::member("object", &OResp::object),
                 json::member("created", &OResp::created),
                 json::member("model", &OResp::model),
                 json::member("choices", &OResp::choices, json::alwaysArray),
                 json::member("usage", &OResp::usage, json::omitEmpty)};
};

struct ODelta {
  std::string role;
  std::optional<std::string> content;
  std::optional<std::string> reasoningContent;
  std::vector<OToolCall> toolCalls;
  static constexpr auto members =
      std::tuple{json::member("role", &ODelta::role, json::omitEmpty),
                 json::member("content", &ODelta::content, json::omitEmpty),
                 json::member("reasoning_content", &ODelta::reasoningContent, json::omitEmpty),
                 json::member("tool_calls", &ODelta::toolCalls, json::omitEmpty)};
};

struct OChunkChoice {
  int64_t index = 0;
  ODelta delta;
  std::optional<std::string> finishReason;  // written as null until the last chunk
  static constexpr auto members = std::tuple{
      json::member("index", &OChunkChoice::index), json::member("delta", &OChunkChoice::delta),
      json::member("finish_reason", &OChunkChoice::finishReason)};
};

// One chunk of a streamed chat completion.
struct OChunk {
  std::string id;
  std::string object;
  int64_t created = 0;
  std::string model;
  std::vector<OChunkChoice> choices;  // empty in the closing usage chunk
  std::optional<OUsage> usage;
  static constexpr auto members =
      std::tuple{json::member("id", &OChunk::id),
                 json::member("object", &OChunk::object),
                 json::member("created", &OChunk::created),
                 json::member("model", &OChunk::model),
                 json::member("choices", &OChunk::choices, json::alwaysArray),
                 json::member("usage", &OChunk::usage, json::omitEmpty)};
};

// ---------------------------------------------------------------------------
// Helpers

// prefix followed by 24 lowercase hex digits from 12 bytes of the system's
// cryptographically secure random source ("msg_", "toolu_", "chatcmpl-").
std::string randID(std::string_view prefix);

// The text as a raw JSON string value.
json::Raw jsonString(std::string_view text);

// Tool-call argument text as a JSON object: "{}" for blank text, the object
// itself when the text is one, else {"_raw": <the trimmed text>}.
json::Raw parseArgs(std::string_view args);

// A raw value as the lenient reader sees it (null when absent), so raw
// members can be decoded into records or probed by name.
json::Node nodeOf(const json::Raw& raw);
json::Node nodeOf(const json::Json& value);

// The compact JSON text of a raw value; empty when absent.
std::string rawText(const json::Raw& raw);

// Message content (absent, null, a text, or a list of blocks) as blocks: a
// text gives one "text" block. Fails with the decoder's message when the
// content is neither.
Result<std::vector<ABlock>> blocksOf(const json::Raw& content);
// The same blocks handed to fn one at a time, each decoded only when it is
// reached (fn may move from it), so long content is never held twice. Fails
// as blocksOf does, after the blocks before the bad one.
Status eachBlock(const json::Raw& content, const std::function<void(ABlock&)>& fn);

// The content's "text" blocks, with "[image omitted]" for each "image" block,
// joined by "\n"; empty when the content does not decode.
std::string textOf(const json::Raw& content);

// Whether the request's `thinking` asks for thinking ("enabled" or "adaptive").
bool thinkingEnabled(const AReq& req);

// input + output, held at the largest count rather than wrapping around on
// absurd upstream figures.
int64_t totalTokens(int64_t input, int64_t output);

// The finish reason of a chat choice as an Anthropic stop reason.
std::string stopReasonOf(std::string_view finishReason, bool hadToolCalls);
// An Anthropic stop reason as a chat finish reason.
std::string finishReasonOf(std::string_view stopReason);

}  // namespace stash::gateway
