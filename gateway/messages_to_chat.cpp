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

std::string joinLines(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); i++) {
    if (i)
      out += '\n';
    out += texts[i];
  }
  return out;
}

void addAssistant(const std::vector<ABlock>& blocks, std::vector<OMsg>& out) {
  std::vector<std::string> texts;
  OMsg m;
  m.role = "assistant";
  for (const auto& b : blocks) {
    if (b.type == "text") {
      texts.push_back(b.text);
    } else if (b.type == "tool_use") {
      OToolCall call;
      call.id = b.id;
      call.type = "function";
      call.function.name = b.name;
      call.function.arguments = trimSpace(rawText(b.input)).empty() ? "{}" : rawText(b.input);
      m.toolCalls.push_back(std::move(call));
    }
  }
  if (!texts.empty())
    m.content = jsonString(joinLines(texts));
  else if (m.toolCalls.empty())
    m.content = jsonString("");
  out.push_back(std::move(m));
}

// A user-side turn: text and images gather into one user message until a
// tool result cuts in, so texts and tool results keep their relative order.
class UserTurn {
 public:
  explicit UserTurn(std::vector<OMsg>& out) : out_(out) {}

  void add(const ABlock& b) {
    if (b.type == "text") {
      texts_.push_back(b.text);
      parts_.push_back(Sorted{{"type", "text"}, {"text", b.text}});
    } else if (b.type == "image") {
      if (!b.source)
        return;
      std::string url = b.source->url;
      if (b.source->type == "base64") {
        url = "data:" + b.source->mediaType + ";base64," + b.source->data;
      }
      parts_.push_back(Sorted{{"type", "image_url"}, {"image_url", {{"url", url}}}});
      image_ = true;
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
    if (parts_.empty())
      return;
    if (image_)
      out_.push_back(chatMessage("user", json::Raw{json::Json(parts_)}));
    else
      out_.push_back(chatMessage("user", jsonString(joinLines(texts_))));
    parts_ = Sorted::array();
    texts_.clear();
    image_ = false;
  }

 private:
  std::vector<OMsg>& out_;
  Sorted parts_ = Sorted::array();
  std::vector<std::string> texts_;
  bool image_ = false;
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
  for (const auto& m : req.messages) {
    auto blocks = blocksOf(m.content);
    if (!blocks)
      return fail(wrap(blocks.error(), "message content"));
    if (m.role == "assistant") {
      addAssistant(*blocks, out.messages);
      continue;
    }
    UserTurn turn(out.messages);
    for (const auto& b : *blocks)
      turn.add(b);
    turn.flush();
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
