// Messages → chat: the request and the whole answer. The streamed answer is
// in messages_to_chat_stream.cpp.

#include "gateway/messages_to_chat.h"

#include "core/base/strf.h"

namespace stash::gateway {

namespace {

// Objects the gateway builds itself are written with sorted keys;
// nlohmann::json keeps its members sorted, and converting keeps that order.
using Sorted = nlohmann::json;

OMsg chatMessage(std::string role, json::Raw content) {
  OMsg m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// An assistant turn: its texts joined into the content, its tool uses as
// tool calls.
class AssistantTurn {
 public:
  explicit AssistantTurn(std::vector<OMsg>& out) : out_(out) { m_.role = "assistant"; }

  void add(ABlock& b) {
    if (b.type == "text") {
      if (any_)
        text_ += '\n';
      text_ += b.text;
      any_ = true;
    } else if (b.type == "tool_use") {
      OToolCall call;
      call.id = std::move(b.id);
      call.type = "function";
      call.function.name = std::move(b.name);
      call.function.arguments = rawText(b.input);
      if (call.function.arguments.find_first_not_of(" \t\r\n") == std::string::npos)
        call.function.arguments = "{}";
      m_.toolCalls.push_back(std::move(call));
    }
  }

  void flush() {
    if (any_)
      m_.content = jsonString(text_);
    else if (m_.toolCalls.empty())
      m_.content = jsonString("");
    out_.push_back(std::move(m_));
  }

 private:
  std::vector<OMsg>& out_;
  OMsg m_;
  std::string text_;
  bool any_ = false;
};

// A user-side turn: text and images gather into one user message until a
// tool result cuts in, so texts and tool results keep their relative order.
// Texts alone go as one text; content parts are built only when an image
// calls for them. The texts are kept joined as they come, with where each
// ends, so a long turn is held once.
class UserTurn {
 public:
  explicit UserTurn(std::vector<OMsg>& out) : out_(out) {}

  void add(ABlock& b) {
    if (b.type == "text") {
      if (!ends_.empty())
        joined_ += '\n';
      joined_ += b.text;
      ends_.push_back(joined_.size());
      order_.push_back(static_cast<int64_t>(ends_.size()) - 1);
    } else if (b.type == "image") {
      if (!b.source)
        return;
      std::string url = std::move(b.source->url);
      if (b.source->type == "base64") {
        url = "data:" + b.source->mediaType + ";base64," + b.source->data;
      }
      images_.push_back(std::move(url));
      order_.push_back(-static_cast<int64_t>(images_.size()));
    } else if (b.type == "tool_result") {
      flush();
      std::string text = textOf(b.content);
      if (b.isError && !startsWith(text, "Error"))
        text = "Error: " + text;
      OMsg m = chatMessage("tool", jsonString(text));
      m.toolCallId = b.toolUseId;
      out_.push_back(std::move(m));
    }
  }

  void flush() {
    if (order_.empty())
      return;
    if (images_.empty()) {
      out_.push_back(chatMessage("user", jsonString(joined_)));
    } else {
      Sorted parts = Sorted::array();
      for (int64_t k : order_) {
        if (k < 0) {
          parts.push_back(Sorted{{"type", "image_url"}, {"image_url", {{"url", images_[-k - 1]}}}});
          continue;
        }
        size_t start = k == 0 ? 0 : ends_[k - 1] + 1;
        parts.push_back(
            Sorted{{"type", "text"}, {"text", joined_.substr(start, ends_[k] - start)}});
      }
      out_.push_back(chatMessage("user", json::Raw{json::Json(parts)}));
    }
    joined_.clear();
    ends_.clear();
    order_.clear();
    images_.clear();
  }

 private:
  std::vector<OMsg>& out_;
  std::string joined_;          // the texts so far, joined by "\n"
  std::vector<size_t> ends_;    // where each text ends in joined_
  std::vector<int64_t> order_;  // texts (index) and images (-1 - index) in order
  std::vector<std::string> images_;
};

// The chat tool_choice for an Anthropic one; unreadable values give none.
void translateToolChoice(const json::Raw& choice, OReq& out) {
  json::Node n = nodeOf(choice);
  if (!n.isObject())
    return;
  std::string type = n.getString("type");
  if (type == "any")
    out.toolChoice = jsonString("required");
  else if (type == "auto" || type == "none")
    out.toolChoice = jsonString(type);
  else if (type == "tool")
    out.toolChoice = json::Raw{
        json::Json(Sorted{{"type", "function"}, {"function", {{"name", n.getString("name")}}}})};
  const json::Node* dpt = n.get("disable_parallel_tool_use");
  if (dpt && dpt->type == json::Node::Type::boolean && dpt->boolean)
    out.parallelToolCalls = false;
}

// The text of a chat message's content: a text whole, or the texts of a list
// of parts run together.
std::string chatContentText(const json::Raw& content) {
  if (!content.value)
    return {};
  if (content.value->is_string())
    return content.value->get<std::string>();
  std::string out;
  json::Node n = nodeOf(content);
  for (const auto& part : n.items) {
    if (part.isObject())
      out += part.getString("text");
  }
  return out;
}

}  // namespace

Result<OReq> anthropicToOpenAI(std::string_view model, bool local, const AReq& req) {
  OReq out;
  out.model = model;
  out.stream = req.stream;
  out.temperature = req.temperature;
  out.topP = req.topP;
  out.topK = req.topK;
  out.stop = req.stopSequences;
  if (req.maxTokens > 0)
    out.maxTokens = req.maxTokens;
  if (req.stream)
    out.streamOptions = OStreamOpts{.includeUsage = true};

  if (std::string sys = textOf(req.system); !sys.empty()) {
    out.messages.push_back(chatMessage("system", jsonString(sys)));
  }
  out.messages.reserve(out.messages.size() + req.messages.size());
  for (const auto& m : req.messages) {
    // A plain text stays one text of the same role: shared, not copied.
    if (m.content.value && m.content.value->is_string()) {
      out.messages.push_back(chatMessage(m.role == "assistant" ? "assistant" : "user", m.content));
      continue;
    }
    auto each = [&](auto& turn) -> Status {
      if (auto st = eachBlock(m.content, [&](ABlock& b) { turn.add(b); }); !st)
        return fail(wrap(st.error(), "message content"));
      turn.flush();
      return {};
    };
    if (m.role == "assistant") {
      AssistantTurn turn(out.messages);
      if (auto st = each(turn); !st)
        return fail(st.error());
      continue;
    }
    UserTurn turn(out.messages);
    if (auto st = each(turn); !st)
      return fail(st.error());
  }

  for (const auto& t : req.tools) {
    // Server tools run at the provider; a chat upstream has no such thing.
    if (t.name.empty() || !(t.type.empty() || t.type == "custom"))
      continue;
    OTool tool;
    tool.type = "function";
    tool.function.name = t.name;
    tool.function.description = t.description;
    tool.function.parameters = t.inputSchema;
    if (tool.function.parameters.empty()) {
      tool.function.parameters =
          json::Raw{json::Json(Sorted{{"type", "object"}, {"properties", Sorted::object()}})};
    }
    out.tools.push_back(std::move(tool));
  }
  if (!req.toolChoice.empty() && !out.tools.empty())
    translateToolChoice(req.toolChoice, out);

  if (local)
    out.chatTemplateKwargs["enable_thinking"] = thinkingEnabled(req);
  return out;
}

AResp openAIRespToAnthropic(std::string_view model, bool thinking, const OResp& resp) {
  AResp a;
  a.id = randID("msg_");
  a.type = "message";
  a.role = "assistant";
  a.model = model;
  if (resp.choices.empty()) {
    a.stopReason = "end_turn";
  } else {
    const OChoice& c = resp.choices.front();
    const OMsg& m = c.message;
    if (thinking && !m.reasoningContent.empty()) {
      ABlock b;
      b.type = "thinking";
      b.thinking = m.reasoningContent;
      a.content.push_back(std::move(b));
    }
    if (std::string text = chatContentText(m.content); !text.empty()) {
      ABlock b;
      b.type = "text";
      b.text = std::move(text);
      a.content.push_back(std::move(b));
    }
    for (const auto& call : m.toolCalls) {
      ABlock b;
      b.type = "tool_use";
      b.id = call.id.empty() ? randID("toolu_") : call.id;
      b.name = call.function.name;
      b.input = parseArgs(call.function.arguments);
      a.content.push_back(std::move(b));
    }
    a.stopReason = stopReasonOf(c.finishReason, !m.toolCalls.empty());
  }
  if (resp.usage) {
    a.usage.inputTokens = resp.usage->promptTokens;
    a.usage.outputTokens = resp.usage->completionTokens;
  }
  return a;
}

namespace {

// A message as written to clients: blocks as plain objects.
struct out {
  std::string id, type, role, model;
  std::vector<json::Json> content;
  std::string stopReason;
  std::optional<std::string> stopSequence;
  AUsage usage;
  static constexpr auto members =
      std::tuple{json::member("id", &out::id),
                 json::member("type", &out::type),
                 json::member("role", &out::role),
                 json::member("model", &out::model),
                 json::member("content", &out::content, json::alwaysArray),
                 json::member("stop_reason", &out::stopReason),
                 json::member("stop_sequence", &out::stopSequence),
                 json::member("usage", &out::usage)};
};

}  // namespace

std::string marshalAResp(const AResp& resp) {
  out o{resp.id, resp.type,       resp.role,         resp.model,
        {},      resp.stopReason, resp.stopSequence, resp.usage};
  for (const auto& b : resp.content) {
    if (b.type == "text") {
      o.content.emplace_back(Sorted{{"type", "text"}, {"text", b.text}});
    } else if (b.type == "thinking") {
      o.content.emplace_back(
          Sorted{{"type", "thinking"}, {"thinking", b.thinking}, {"signature", b.signature}});
    } else if (b.type == "tool_use") {
      // Keys inserted in sorted order by hand: the input keeps its own order.
      json::Json block = json::Json::object();
      block["id"] = b.id;
      block["input"] =
          b.input.value && !b.input.value->is_null() ? *b.input.value : json::Json::object();
      block["name"] = b.name;
      block["type"] = "tool_use";
      o.content.push_back(std::move(block));
    }
  }
  return json::toCompact(o);
}

}  // namespace stash::gateway
