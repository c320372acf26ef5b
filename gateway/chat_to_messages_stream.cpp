// The Anthropic event stream → chat-completion chunks, one chunk out for each
// event that has a counterpart, as the events arrive.

#include <map>

#include "gateway/chat_to_messages.h"

namespace stash::gateway {

namespace {

// An Anthropic stream event as read; each type fills some of the fields.
struct eventMessage {
  // Read from "message_start", whose usage supplies the first input token count.
  std::string id;
  AUsage usage;
  static constexpr auto members = std::tuple{json::member("id", &eventMessage::id),
                                             json::member("usage", &eventMessage::usage)};
};

struct eventDelta {
  // Shared by two events: in "content_block_delta" type tells which of text, partialJson and
  // thinking is filled, while "message_delta" brings stopReason.
  std::string type, text, partialJson, thinking, stopReason;
  static constexpr auto members =
      std::tuple{json::member("type", &eventDelta::type), json::member("text", &eventDelta::text),
                 json::member("partial_json", &eventDelta::partialJson),
                 json::member("thinking", &eventDelta::thinking),
                 json::member("stop_reason", &eventDelta::stopReason)};
};

struct eventError {
  std::string type, message;
  static constexpr auto members = std::tuple{json::member("type", &eventError::type),
                                             json::member("message", &eventError::message)};
};

struct streamEvent {
  std::string type;
  // The content block an event belongs to; it links the pieces of a tool call's arguments to the
  // block start that named the tool.
  int64_t index = 0;
  eventMessage message;
  ABlock contentBlock;
  eventDelta delta;
  // Optional, so that a "message_delta" without usage leaves the counts gathered so far alone.
  std::optional<AUsage> usage;
  std::optional<eventError> error;
  static constexpr auto members =
      std::tuple{json::member("type", &streamEvent::type),
                 json::member("index", &streamEvent::index),
                 json::member("message", &streamEvent::message),
                 json::member("content_block", &streamEvent::contentBlock),
                 json::member("delta", &streamEvent::delta),
                 json::member("usage", &streamEvent::usage),
                 json::member("error", &streamEvent::error)};
};

// The data of the chat error chunk: {"error": {"type", "message"}} or
// {"error": null}.
struct errorChunk {
  std::optional<eventError> error;
  static constexpr auto members = std::tuple{json::member("error", &errorChunk::error)};
};

// Holds what must carry over from one event to the next: token counts, tool-call numbers and the
// fields common to the chunks. One object serves one stream, with events fed in order of arrival.
class Translator {
 public:
  // The id is drawn once here, so the chunks of an answer share it. emit is kept by reference and
  // must outlive the object.
  Translator(const ChunkEmit& emit, std::string_view model, int64_t created, bool includeUsage)
      : emit_(emit), includeUsage_(includeUsage) {
    base_.id = randID("chatcmpl-");
    base_.object = "chat.completion.chunk";
    base_.created = created;
    base_.model = model;
  }

  // Returns stop after "message_stop" or "error", which ends the reading. Types without a branch
  // here, such as "ping", emit nothing and reading goes on.
  Flow event(const streamEvent& ev) {
    if (ev.type == "message_start") {
      in_ = ev.message.usage.inputTokens;
      ODelta d;
      d.role = "assistant";
      d.content = "";
      write(std::move(d));
    } else if (ev.type == "content_block_start" && ev.contentBlock.type == "tool_use") {
      // Chat numbers tool calls on their own, while Anthropic numbers all blocks together. With
      // text in block 0 and tools in blocks 1 and 2, the calls get 0 and 1.
      const int64_t call = calls_++;
      toolIndex_[ev.index] = call;
      OToolCall tc;
      tc.index = call;
      tc.id = ev.contentBlock.id;
      tc.type = "function";
      tc.function.name = ev.contentBlock.name;
      ODelta d;
      d.toolCalls.push_back(std::move(tc));
      write(std::move(d));
    } else if (ev.type == "content_block_delta") {
      delta(ev);
    } else if (ev.type == "message_delta") {
      if (ev.usage) {
        // Anthropic's counts here are running totals, so they replace the old value instead of
        // adding to it. An input count of 0 keeps the one from "message_start".
        out_ = ev.usage->outputTokens;
        if (ev.usage->inputTokens > 0)
          in_ = ev.usage->inputTokens;
      }
      if (!ev.delta.stopReason.empty())
        write(ODelta{}, finishReasonOf(ev.delta.stopReason));
    } else if (ev.type == "message_stop") {
      if (includeUsage_) {
        // Copied straight from base_ and not sent through write, so this chunk has usage but no
        // choices.
        OChunk c = base_;
        c.usage = OUsage{in_, out_, totalTokens(in_, out_)};
        emit_(json::toCompact(c));
      }
      return Flow::stop;
    } else if (ev.type == "error") {
      emit_(json::toCompact(errorChunk{ev.error}));
      return Flow::stop;
    }
    return Flow::more;
  }

 private:
  void delta(const streamEvent& ev) {
    ODelta d;
    if (ev.delta.type == "text_delta") {
      d.content = ev.delta.text;
    } else if (ev.delta.type == "thinking_delta") {
      d.reasoningContent = ev.delta.thinking;
    } else if (ev.delta.type == "input_json_delta") {
      // Looked up with find, so an unknown block adds no entry to the map; its piece goes to call
      // 0.
      auto it = toolIndex_.find(ev.index);
      OToolCall tc;
      tc.index = it == toolIndex_.end() ? 0 : it->second;
      // A piece need not be valid JSON by itself, so it is passed on unparsed: "{\"a\"" and then
      // ":1}" only make sense once the client joins them.
      tc.function.arguments = ev.delta.partialJson;
      d.toolCalls.push_back(std::move(tc));
    } else {
      return;
    }
    write(std::move(d));
  }

  // Works on a copy, so base_ never collects choices. finish stays unset except on the chunk that
  // reports the stop reason.
  void write(ODelta d, std::optional<std::string> finish = std::nullopt) {
    OChunk c = base_;
    c.choices.push_back(OChunkChoice{0, std::move(d), std::move(finish)});
    emit_(json::toCompact(c));
  }

  const ChunkEmit& emit_;
  bool includeUsage_;
  OChunk base_;  // id, object, created and model of every chunk
  int64_t in_ = 0, out_ = 0;
  int64_t calls_ = 0;                     // tool calls so far
  std::map<int64_t, int64_t> toolIndex_;  // Anthropic block index → tool-call index
};

}  // namespace

Status streamAnthropicToOpenAI(ByteSource& upstream, const ChunkEmit& emit, std::string_view model,
                               int64_t created, bool includeUsage) {
  Translator t(emit, model, created, includeUsage);
  // The event name is ignored, as the type is read from the data itself. An upstream that ends
  // without "message_stop" gets no usage chunk.
  return readSSE(upstream, [&](std::string_view, std::string_view data) -> Result<Flow> {
    auto ev = json::read<streamEvent>(data);
    if (!ev)
      return Flow::more;  // an event that does not read is skipped
    return t.event(*ev);
  });
}

}  // namespace stash::gateway
