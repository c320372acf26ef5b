// Chat → Messages: the request and the whole answer. The streamed answer is
// in chat_to_messages_stream.cpp.

#include "gateway/chat_to_messages.h"

#include <algorithm>

#include "core/base/strf.h"

namespace stash::gateway {

namespace {

using Sorted = nlohmann::json;  // objects we build are written with sorted keys

// A chat request as read for translation; other keys, model included, are
// not needed here.
struct chatRequest {
  std::vector<OMsg> messages;
  // The reply limit under its two names; max_tokens wins when both are sent.
  std::optional<int64_t> maxTokens;
  std::optional<int64_t> maxCompletionTokens;
  bool stream = false;
  std::optional<double> temperature;
  std::optional<double> topP;
  json::Raw stop;  // a text or a list of texts
  std::vector<OTool> tools;
  // Kept raw because it arrives either as a word such as "auto" or as an object naming a function;
  // toolChoiceOf tells the two apart.
  json::Raw toolChoice;
  // Optional, so that an explicit false differs from an absent key.
  std::optional<bool> parallelToolCalls;
  static constexpr auto members =
      std::tuple{json::member("messages", &chatRequest::messages),
                 json::member("max_tokens", &chatRequest::maxTokens),
                 json::member("max_completion_tokens", &chatRequest::maxCompletionTokens),
                 json::member("stream", &chatRequest::stream),
                 json::member("temperature", &chatRequest::temperature),
                 json::member("top_p", &chatRequest::topP),
                 json::member("stop", &chatRequest::stop),
                 json::member("tools", &chatRequest::tools),
                 json::member("tool_choice", &chatRequest::toolChoice),
                 json::member("parallel_tool_calls", &chatRequest::parallelToolCalls)};
};

struct imageURL {
  std::string url;
  static constexpr auto members = std::tuple{json::member("url", &imageURL::url)};
};

// One part of a chat message's content.
struct contentPart {
  // Decides which of the other two fields counts: "text" goes with text, "image_url" with
  // imageUrl.
  std::string type;
  std::string text;
  imageURL imageUrl;
  static constexpr auto members =
      std::tuple{json::member("type", &contentPart::type), json::member("text", &contentPart::text),
                 json::member("image_url", &contentPart::imageUrl)};
};

ABlock textBlock(std::string text) {
  ABlock b;
  b.type = "text";
  b.text = std::move(text);
  return b;
}

// Splits a data URL into its parts: "data:image/png;base64,AAAA" gives media type "image/png" and
// data "AAAA". A text without the "data:" prefix is passed on as a URL source; nothing is fetched
// here.
ABlock imageBlock(const std::string& url) {
  ABlock b;
  b.type = "image";
  AImageSource src;
  if (startsWith(url, "data:")) {
    // data:<media type>[;base64],<data>
    std::string_view rest = std::string_view(url).substr(5);
    // Without a comma, find gives npos, so the whole rest is taken as the media type and data is
    // left unset.
    size_t comma = rest.find(',');
    std::string_view media = rest.substr(0, comma);
    if (endsWith(media, ";base64"))
      media.remove_suffix(7);
    src.type = "base64";
    src.mediaType = media;
    if (comma != std::string_view::npos)
      src.data = rest.substr(comma + 1);
  } else {
    src.type = "url";
    src.url = url;
  }
  b.source = std::move(src);
  return b;
}

// Gathers consecutive pieces of one role into one Anthropic message.
class MessageBuilder {
 public:
  // Keeps a reference to out, so the vector must outlive the builder.
  explicit MessageBuilder(std::vector<AMsg>& out) : out_(out) {}

  // A change of role first flushes the run gathered so far. Two tool results and a user text after
  // them all come in as "user", so they end up as three blocks of one message.
  void add(const std::string& role, std::vector<ABlock> blocks) {
    if (role != role_) {
      close();
      role_ = role;
    }
    for (auto& b : blocks)
      blocks_.push_back(std::move(b));
  }

  // Writes the pending run as one message whose content is a list of blocks, even for a single
  // text. With nothing pending it does nothing, which covers the first add, where role_ is still
  // empty.
  void close() {
    if (blocks_.empty())
      return;
    out_.push_back(AMsg{role_, json::Raw{json::encode(blocks_)}});
    blocks_.clear();
  }

 private:
  std::vector<AMsg>& out_;
  std::string role_;
  std::vector<ABlock> blocks_;
};

// Text goes ahead of the tool calls. A message with neither gives an empty list, which the caller
// leaves out.
std::vector<ABlock> assistantBlocks(const OMsg& m) {
  std::vector<ABlock> blocks;
  if (std::string text = openAIContentText(m.content); !text.empty()) {
    blocks.push_back(textBlock(std::move(text)));
  }
  for (const auto& call : m.toolCalls) {
    ABlock b;
    b.type = "tool_use";
    b.id = call.id;
    b.name = call.function.name;
    // Chat carries the arguments as a string holding JSON, while a tool_use block takes the JSON
    // value itself.
    b.input = parseArgs(call.function.arguments);
    blocks.push_back(std::move(b));
  }
  return blocks;
}

// A single text "END" gives a list of one; an absent value or an empty text gives an empty list.
std::vector<std::string> stopSequences(const json::Raw& stop) {
  std::vector<std::string> out;
  if (!stop.value)
    return out;
  if (stop.value->is_string()) {
    std::string s = stop.value->get<std::string>();
    if (!s.empty())
      out.push_back(std::move(s));
    return out;
  }
  // Clearing drops whatever a failed decode may have left, so an unreadable list gives no stop
  // sequences instead of some of them.
  if (!json::decode(nodeOf(stop), out))
    out.clear();
  return out;
}

// The Anthropic tool_choice for a chat one; unreadable values give none.
json::Raw toolChoiceOf(const json::Raw& choice, std::optional<bool> parallel) {
  Sorted tc = Sorted::object();
  json::Node n = nodeOf(choice);
  // "required" becomes "any"; a word not listed here leaves tc empty and so gives no choice.
  if (n.isString()) {
    if (n.text == "auto" || n.text == "none")
      tc["type"] = n.text;
    else if (n.text == "required")
      tc["type"] = "any";
  } else if (n.isObject()) {
    // {"type": "function", "function": {"name": "f"}} becomes {"type": "tool", "name": "f"}; the
    // outer type is not looked at.
    const json::Node* fn = n.get("function");
    std::string name = fn && fn->isObject() ? fn->getString("name") : "";
    if (!name.empty()) {
      tc["type"] = "tool";
      tc["name"] = name;
    }
  }
  // Tested before the parallel flag is added, so the flag alone cannot make a choice that has no
  // type.
  if (tc.empty())
    return {};
  if (parallel && !*parallel)
    tc["disable_parallel_tool_use"] = true;
  return json::Raw{json::Json(tc)};
}

}  // namespace

std::vector<ABlock> openAIContentBlocks(const json::Raw& content) {
  std::vector<ABlock> blocks;
  if (!content.value || content.value->is_null())
    return blocks;
  if (content.value->is_string()) {
    blocks.push_back(textBlock(content.value->get<std::string>()));
    return blocks;
  }
  json::Node list = nodeOf(content);
  for (const auto& item : list.items) {
    contentPart p;
    // Each part is decoded into a fresh p, so one that does not read costs only itself and leaves
    // nothing behind for the next.
    if (!json::decode(item, p))
      continue;
    if (p.type == "text")
      blocks.push_back(textBlock(p.text));
    else if (p.type == "image_url")
      blocks.push_back(imageBlock(p.imageUrl.url));
  }
  return blocks;
}

std::string openAIContentText(const json::Raw& content) {
  std::string out;
  // A flag instead of a test for an empty out, so that an empty first text still gets its
  // separator: "" and "a" give "\na".
  bool first = true;
  for (const auto& b : openAIContentBlocks(content)) {
    if (b.type != "text")
      continue;
    if (!first)
      out += '\n';
    out += b.text;
    first = false;
  }
  return out;
}

Result<AReq> openAIToAnthropic(std::string_view body, std::string_view model) {
  auto in = json::read<chatRequest>(body);
  if (!in)
    return fail(in.error());

  AReq req;
  req.model = model;
  req.stream = in->stream;
  req.topP = in->topP;
  // The Messages API requires a limit, so 4096 stands in when the request names none.
  req.maxTokens = in->maxTokens.value_or(in->maxCompletionTokens.value_or(4096));
  // Chat temperatures run up to 2 and Anthropic's up to 1: 1.7 is sent as 1.0, while 0.3 stays as
  // it is.
  if (in->temperature)
    req.temperature = std::min(*in->temperature, 1.0);
  req.stopSequences = stopSequences(in->stop);

  std::vector<std::string> system;
  MessageBuilder msgs(req.messages);
  for (const auto& m : in->messages) {
    if (m.role == "system" || m.role == "developer") {
      // Set aside wherever it stands in the conversation. As it does not go through msgs, it does
      // not split a run: user, system, user still gives one user message.
      system.push_back(openAIContentText(m.content));
    } else if (m.role == "user") {
      msgs.add("user", openAIContentBlocks(m.content));
    } else if (m.role == "assistant") {
      // Reasoning text is the model's own scratch work; Anthropic has no
      // place for it in a request.
      if (auto blocks = assistantBlocks(m); !blocks.empty())
        msgs.add("assistant", std::move(blocks));
    } else if (m.role == "tool" || m.role == "function") {
      // Messages has no tool role: a result is a block in a user message, tied to its call by the
      // id. Only the texts of the result are kept.
      ABlock b;
      b.type = "tool_result";
      b.toolUseId = m.toolCallId;
      b.content = jsonString(openAIContentText(m.content));
      msgs.add("user", {std::move(b)});
    }
  }
  // The last run is still held in the builder here; without this call the end of the conversation
  // would be lost.
  msgs.close();

  if (!system.empty()) {
    std::string joined;
    for (size_t i = 0; i < system.size(); i++) {
      if (i)
        joined += "\n\n";
      joined += system[i];
    }
    req.system = jsonString(joined);
  }

  for (const auto& t : in->tools) {
    ATool tool;
    tool.name = t.function.name;
    tool.description = t.function.description;
    tool.inputSchema = t.function.parameters;
    // The Messages API wants a schema for its tools, so a function without parameters gets that of
    // an object with no properties.
    if (tool.inputSchema.empty()) {
      tool.inputSchema =
          json::Raw{json::Json(Sorted{{"type", "object"}, {"properties", Sorted::object()}})};
    }
    req.tools.push_back(std::move(tool));
  }
  // A choice is sent only along with tools, since the Messages API refuses one without them.
  if (!in->toolChoice.empty() && !req.tools.empty()) {
    req.toolChoice = toolChoiceOf(in->toolChoice, in->parallelToolCalls);
  }
  return req;
}

OResp anthropicRespToOpenAI(std::string_view model, int64_t created, const AResp& resp) {
  std::string text;
  bool anyText = false;
  OMsg msg;
  msg.role = "assistant";
  for (const auto& b : resp.content) {
    if (b.type == "text") {
      // Text blocks are joined with nothing between them, unlike in openAIContentText, which puts
      // a line break there.
      text += b.text;
      anyText = true;
    } else if (b.type == "tool_use") {
      OToolCall call;
      call.id = b.id;
      call.type = "function";
      call.function.name = b.name;
      std::string args = rawText(b.input);
      call.function.arguments = args.empty() ? "{}" : args;
      msg.toolCalls.push_back(std::move(call));
    }
  }
  // Content is null only for an answer made of tool calls alone. An answer with neither text nor
  // calls gets an empty text.
  if (anyText || msg.toolCalls.empty())
    msg.content = jsonString(text);
  else
    msg.content = json::Raw{json::Json(nullptr)};

  OResp out;
  // "msg_01" becomes "chatcmpl-01"; an id without that prefix is kept whole behind the new one.
  out.id =
      "chatcmpl-" + std::string(startsWith(resp.id, "msg_") ? std::string_view(resp.id).substr(4)
                                                            : std::string_view(resp.id));
  out.object = "chat.completion";
  out.created = created;
  out.model = model;
  out.choices.push_back(OChoice{0, std::move(msg), finishReasonOf(resp.stopReason)});
  out.usage = OUsage{resp.usage.inputTokens, resp.usage.outputTokens,
                     totalTokens(resp.usage.inputTokens, resp.usage.outputTokens)};
  return out;
}

}  // namespace stash::gateway
