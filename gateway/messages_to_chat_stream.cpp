// Chat-completion chunks → the Anthropic event stream, one event out for each
// piece in, as the pieces arrive.
//
// Anthropic blocks are sequential: opening a block stops the one before it.
// Reasoning, text and each new tool call open their own block; an upstream
// that switches kinds back and forth gets a new block at each switch.

#include <map>

#include "gateway/messages_to_chat.h"

namespace stash::gateway {

namespace {

using Sorted = nlohmann::json;  // events are written with sorted keys

class Translator {
 public:
  Translator(const AnthropicEmit& emit, std::string_view model, bool thinking)
      : emit_(emit), model_(model), thinking_(thinking) {}

  void start() {
    emit("message_start", Sorted{{"type", "message_start"},
                                 {"message",
                                  {{"id", randID("msg_")},
                                   {"type", "message"},
                                   {"role", "assistant"},
                                   {"model", model_},
                                   {"content", Sorted::array()},
                                   {"stop_reason", nullptr},
                                   {"stop_sequence", nullptr},
                                   {"usage", {{"input_tokens", 0}, {"output_tokens", 0}}}}}});
    emit("ping", Sorted{{"type", "ping"}});
  }

  void chunk(const OChunk& c) {
    if (c.usage) {
      in_ = c.usage->promptTokens;
      out_ = c.usage->completionTokens;
    }
    for (const auto& choice : c.choices) {
      const ODelta& d = choice.delta;
      if (thinking_ && d.reasoningContent && !d.reasoningContent->empty()) {
        if (open_ != Kind::thinking) {
          open(Kind::thinking, Sorted{{"type", "thinking"}, {"thinking", ""}});
        }
        delta(index_, Sorted{{"type", "thinking_delta"}, {"thinking", *d.reasoningContent}});
      }
      if (d.content && !d.content->empty()) {
        if (open_ != Kind::text)
          open(Kind::text, Sorted{{"type", "text"}, {"text", ""}});
        delta(index_, Sorted{{"type", "text_delta"}, {"text", *d.content}});
      }
      for (const auto& call : d.toolCalls)
        toolCall(call);
      if (choice.finishReason && !choice.finishReason->empty())
        finish_ = *choice.finishReason;
    }
  }

  void end() {
    if (open_ != Kind::none)
      stop();
    emit("message_delta",
         Sorted{{"type", "message_delta"},
                {"delta",
                 {{"stop_reason", stopReasonOf(finish_, sawTool_)}, {"stop_sequence", nullptr}}},
                {"usage", {{"input_tokens", in_}, {"output_tokens", out_}}}});
    emit("message_stop", Sorted{{"type", "message_stop"}});
  }

 private:
  enum class Kind { none, thinking, text, tool };

  void emit(std::string_view name, const Sorted& data) { emit_(name, json::Json(data)); }

  void toolCall(const OToolCall& call) {
    const int64_t key = call.index.value_or(0);
    auto it = toolBlocks_.find(key);
    if (it == toolBlocks_.end()) {
      open(Kind::tool, Sorted{{"type", "tool_use"},
                              {"id", call.id.empty() ? randID("toolu_") : call.id},
                              {"name", call.function.name},
                              {"input", Sorted::object()}});
      it = toolBlocks_.emplace(key, index_).first;
      sawTool_ = true;
    }
    // Arguments go to the block of their own call. An upstream that
    // interleaves two calls would otherwise splice one call's arguments into
    // the other's.
    if (!call.function.arguments.empty()) {
      delta(it->second,
            Sorted{{"type", "input_json_delta"}, {"partial_json", call.function.arguments}});
    }
  }

  void open(Kind kind, const Sorted& block) {
    if (open_ != Kind::none)
      stop();
    index_++;
    open_ = kind;
    emit("content_block_start",
         Sorted{{"type", "content_block_start"}, {"index", index_}, {"content_block", block}});
  }

  void stop() {
    emit("content_block_stop", Sorted{{"type", "content_block_stop"}, {"index", index_}});
  }

  void delta(int64_t index, const Sorted& d) {
    emit("content_block_delta",
         Sorted{{"type", "content_block_delta"}, {"index", index}, {"delta", d}});
  }

  const AnthropicEmit& emit_;
  std::string model_;
  bool thinking_;
  int64_t index_ = -1;  // the current content block
  Kind open_ = Kind::none;
  std::map<int64_t, int64_t> toolBlocks_;  // tool-call index → its block index
  bool sawTool_ = false;
  std::string finish_;  // the last non-empty finish reason
  int64_t in_ = 0, out_ = 0;
};

}  // namespace

Status streamOpenAIToAnthropic(ByteSource& upstream, const AnthropicEmit& emit,
                               std::string_view model, bool thinking) {
  Translator t(emit, model, thinking);
  t.start();
  Status st = readSSE(upstream, [&](std::string_view, std::string_view data) -> Result<Flow> {
    // A chunk that does not decode is skipped; the stream goes on.
    if (auto c = json::read<OChunk>(data))
      t.chunk(*c);
    return Flow::more;
  });
  t.end();
  return st;
}

}  // namespace stash::gateway
