#pragma once
// What the stand-in model says: a deterministic answer worked out from the
// chat request alone, honest about coming from a stand-in.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace stash::standin {

// --- The chat request, as far as the stand-in reads it.

struct ChatFunctionCall {
  std::string name, arguments;
  static constexpr auto members =
      std::tuple{json::member("name", &ChatFunctionCall::name),
                 json::member("arguments", &ChatFunctionCall::arguments)};
};

struct ChatToolCall {
  std::string id, type;
  ChatFunctionCall function;
  static constexpr auto members =
      std::tuple{json::member("id", &ChatToolCall::id), json::member("type", &ChatToolCall::type),
                 json::member("function", &ChatToolCall::function)};
};

struct ChatMessage {
  std::string role;
  json::Json content;  // a text, a list of parts, or null
  std::vector<ChatToolCall> toolCalls;
  std::string toolCallId, reasoningContent;
  static constexpr auto members = std::tuple{
      json::member("role", &ChatMessage::role), json::member("content", &ChatMessage::content),
      json::member("tool_calls", &ChatMessage::toolCalls),
      json::member("tool_call_id", &ChatMessage::toolCallId),
      json::member("reasoning_content", &ChatMessage::reasoningContent)};
};

struct ChatToolDef {
  std::string name, description;
  json::Json parameters;  // a JSON schema
  static constexpr auto members = std::tuple{json::member("name", &ChatToolDef::name),
                                             json::member("description", &ChatToolDef::description),
                                             json::member("parameters", &ChatToolDef::parameters)};
};

struct ChatTool {
  std::string type;
  ChatToolDef function;
  static constexpr auto members = std::tuple{json::member("type", &ChatTool::type),
                                             json::member("function", &ChatTool::function)};
};

struct ChatStreamOptions {
  bool includeUsage = false;
  static constexpr auto members =
      std::tuple{json::member("include_usage", &ChatStreamOptions::includeUsage)};
};

struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<int64_t> maxTokens, maxCompletionTokens;
  bool stream = false;
  ChatStreamOptions streamOptions;
  json::Json stop;  // a text or a list of texts
  std::vector<ChatTool> tools;
  json::Json toolChoice;  // "none", "auto", "required" or {"type":"function","function":{"name"}}
  std::string reasoningFormat;
  json::Json chatTemplateKwargs;
  static constexpr auto members =
      std::tuple{json::member("model", &ChatRequest::model),
                 json::member("messages", &ChatRequest::messages),
                 json::member("max_tokens", &ChatRequest::maxTokens),
                 json::member("max_completion_tokens", &ChatRequest::maxCompletionTokens),
                 json::member("stream", &ChatRequest::stream),
                 json::member("stream_options", &ChatRequest::streamOptions),
                 json::member("stop", &ChatRequest::stop),
                 json::member("tools", &ChatRequest::tools),
                 json::member("tool_choice", &ChatRequest::toolChoice),
                 json::member("reasoning_format", &ChatRequest::reasoningFormat),
                 json::member("chat_template_kwargs", &ChatRequest::chatTemplateKwargs)};
};

// Reads a request body. Errors (ErrorKind::badInput): malformed JSON, a member
// of the wrong type, no messages, content that is neither text nor a list.
Result<ChatRequest> readChatRequest(std::string_view body);

// The words of every message: the prompt's token count.
long long promptTokens(const ChatRequest& req);

// --- The answer.

struct ToolCallReply {
  std::string id, name;
  std::vector<std::string> argumentPieces;  // joined: a JSON object
};

// Output tokens are the streamed pieces: words of reasoning and text, short
// runs of bytes of a tool call's arguments. A tool call is never cut short,
// as its arguments would stop being JSON.
struct Reply {
  std::vector<std::string> reasoning, content;
  std::optional<ToolCallReply> toolCall;
  std::string finishReason;  // "stop", "length" or "tool_calls"
  long long promptTokens = 0, completionTokens = 0;
};

// Whole-reply texts joined from their pieces.
std::string joined(const std::vector<std::string>& pieces);

// The reply:
// - after a tool result, text that quotes it;
// - with tools offered and asked for (a tool's name, "use the tool", "call"
//   in the last user message, or tool_choice "required" or naming a tool),
//   a call of that tool with arguments made from its schema;
// - for a question with numbered sources, the first sentence of source [1]
//   cited as [1];
// - otherwise the leading sentences of the last user message.
// Reasoning comes first when reasoning_format (other than "none") or
// enable_thinking asks for it, or the last user message speaks of thinking.
// max_tokens and stop cut the text.
Reply makeReply(const ChatRequest& req);

}  // namespace stash::standin
