#pragma once
// The OpenAI chat-completion shapes the stand-in answers in: one whole
// completion, or the chunks of an event stream. Both are made from the same
// Reply, so the two forms always say the same.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/json.h"
#include "tools/standin_reply.h"

namespace stash::standin {

struct Usage {
  int64_t promptTokens = 0, completionTokens = 0, totalTokens = 0;
  static constexpr auto members =
      std::tuple{json::member("prompt_tokens", &Usage::promptTokens),
                 json::member("completion_tokens", &Usage::completionTokens),
                 json::member("total_tokens", &Usage::totalTokens)};
};

struct FunctionOut {
  std::string name, arguments;
  static constexpr auto members =
      std::tuple{json::member("name", &FunctionOut::name, json::omitEmpty),
                 json::member("arguments", &FunctionOut::arguments)};
};

struct ToolCallOut {
  std::optional<int64_t> index;  // streamed pieces only
  std::string id, type;          // on the first piece
  FunctionOut function;
  static constexpr auto members =
      std::tuple{json::member("index", &ToolCallOut::index, json::omitEmpty),
                 json::member("id", &ToolCallOut::id, json::omitEmpty),
                 json::member("type", &ToolCallOut::type, json::omitEmpty),
                 json::member("function", &ToolCallOut::function)};
};

struct MessageOut {
  std::string role;
  std::optional<std::string> content;  // null beside tool calls
  std::string reasoningContent;
  std::vector<ToolCallOut> toolCalls;
  static constexpr auto members = std::tuple{
      json::member("role", &MessageOut::role), json::member("content", &MessageOut::content),
      json::member("reasoning_content", &MessageOut::reasoningContent, json::omitEmpty),
      json::member("tool_calls", &MessageOut::toolCalls, json::omitEmpty)};
};

struct ChoiceOut {
  int64_t index = 0;
  MessageOut message;
  std::string finishReason;
  static constexpr auto members = std::tuple{
      json::member("index", &ChoiceOut::index), json::member("message", &ChoiceOut::message),
      json::member("finish_reason", &ChoiceOut::finishReason)};
};

struct Completion {
  std::string id, object;
  int64_t created = 0;
  std::string model;
  std::vector<ChoiceOut> choices;
  Usage usage;
  static constexpr auto members =
      std::tuple{json::member("id", &Completion::id),
                 json::member("object", &Completion::object),
                 json::member("created", &Completion::created),
                 json::member("model", &Completion::model),
                 json::member("choices", &Completion::choices, json::alwaysArray),
                 json::member("usage", &Completion::usage)};
};

struct Delta {
  std::string role;
  std::optional<std::string> content, reasoningContent;
  std::vector<ToolCallOut> toolCalls;
  static constexpr auto members =
      std::tuple{json::member("role", &Delta::role, json::omitEmpty),
                 json::member("content", &Delta::content, json::omitEmpty),
                 json::member("reasoning_content", &Delta::reasoningContent, json::omitEmpty),
                 json::member("tool_calls", &Delta::toolCalls, json::omitEmpty)};
};

struct ChunkChoice {
  int64_t index = 0;
  Delta delta;
  std::optional<std::string> finishReason;  // null until the last chunk
  static constexpr auto members = std::tuple{
      json::member("index", &ChunkChoice::index), json::member("delta", &ChunkChoice::delta),
      json::member("finish_reason", &ChunkChoice::finishReason)};
};

struct Chunk {
  std::string id, object;
  int64_t created = 0;
  std::string model;
  std::vector<ChunkChoice> choices;
  std::optional<Usage> usage;
  static constexpr auto members =
      std::tuple{json::member("id", &Chunk::id),
                 json::member("object", &Chunk::object),
                 json::member("created", &Chunk::created),
                 json::member("model", &Chunk::model),
                 json::member("choices", &Chunk::choices, json::alwaysArray),
                 json::member("usage", &Chunk::usage, json::omitEmpty)};
};

// Who answers: the completion id, the time, the model id.
struct AnswerMeta {
  std::string id, model;
  int64_t created = 0;
};

Completion completionOf(const Reply& r, const AnswerMeta& meta);

// The stream: a first chunk with the role, one chunk per piece (reasoning,
// then text or the tool call: its id, type and name with the first piece of
// the arguments, the rest in later chunks), a last choice chunk with the
// finish reason, and with includeUsage a chunk with no choices and the usage.
std::vector<Chunk> chunksOf(const Reply& r, const AnswerMeta& meta, bool includeUsage);

}  // namespace stash::standin
