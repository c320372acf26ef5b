/*
 * Works out a chat reply by fixed rules from the request and splits it into the pieces that get
 * streamed. readChatRequest turns a body into a checked request; makeReply then takes the last
 * user message, decides on reasoning, and goes on to either a tool call or a text answer. A tool
 * call leaves early with its arguments whole, while text passes through the stop texts and the
 * token limit. The finish reason and the piece count are set on whichever path was taken.
 */
#include "tools/standin_reply.h"

#include <algorithm>
#include <cctype>

#include "core/base/strf.h"
#include "tools/standin_text.h"

namespace stash::standin {

namespace {

constexpr std::string_view kPrefix = "(stand-in model) ";
constexpr size_t kArgumentPieceBytes = 8;

// Text of message content: a text, or the texts of a list of parts.
std::string contentText(const json::Json& c) {
  if (c.is_string())
    return c.get<std::string>();
  std::string out;
  if (!c.is_array())
    return out;
  for (const auto& part : c) {
    // Parts without text are skipped, and null content comes out as an empty string.
    if (!part.is_object() || !part.contains("text") || !part["text"].is_string())
      continue;
    if (!out.empty())
      out += '\n';
    out += part["text"].get<std::string>();
  }
  return out;
}

// The pointer leads into req.messages, so it holds only while the request lives unchanged; null
// when no message has the role.
const ChatMessage* lastOfRole(const ChatRequest& req, std::string_view role) {
  for (auto it = req.messages.rbegin(); it != req.messages.rend(); ++it) {
    if (it->role == role)
      return &*it;
  }
  return nullptr;
}

// Any one of the three signs is enough, so enable_thinking false does not silence the others. The
// last is a plain substring test: "rethinking" sets it off too.
bool wantsThinking(const ChatRequest& req, const std::string& userText) {
  if (!req.reasoningFormat.empty() && req.reasoningFormat != "none")
    return true;
  const auto& kw = req.chatTemplateKwargs;
  if (kw.is_object() && kw.contains("enable_thinking") && kw["enable_thinking"] == true)
    return true;
  return toLower(userText).find("think") != std::string::npos;
}

// --- Text answers

std::string afterLabel(std::string_view text, std::string_view label) {
  auto pos = text.find(label);
  return pos == std::string_view::npos ? std::string()
                                       : collapseSpace(text.substr(pos + label.size()));
}

// The first sentence of source [1] in a prompt laid out as
// "Sources:\n\n[1] Title (source)\nexcerpt\n\n[2] ...\n\nQuestion: ...".
std::optional<std::string> firstSourceAnswer(std::string_view text) {
  auto sources = text.find("Sources:");
  if (sources == std::string_view::npos)
    return std::nullopt;
  auto one = text.find("[1] ", sources);
  if (one == std::string_view::npos)
    return std::nullopt;
  auto headEnd = text.find('\n', one);
  // With no line after the title the excerpt is empty, and the title is quoted instead.
  if (headEnd == std::string_view::npos)
    headEnd = text.size();
  // npos is the largest size_t, so min picks whichever marker exists and gives npos only when both
  // are missing. The search starts on the newline that ends the title, because with an empty
  // excerpt that newline is already the first of the "\n\n" before the next marker.
  auto end = std::min(text.find("\n\n[2] ", headEnd), text.find("\n\nQuestion:", headEnd));
  if (end == std::string_view::npos)
    end = text.size();
  std::string sentence = leadingSentences(text.substr(headEnd, end - headEnd), 1);
  // The 4 skips "[1] ".
  if (sentence.empty())
    sentence = collapseSpace(text.substr(one + 4, headEnd - one - 4));
  return std::string(kPrefix) + "\"" + sentence + "\" [1]";
}

std::string answerTo(const std::string& userText) {
  // This opening is tested before the sources, so such a prompt is never searched for a "[1] "
  // entry.
  if (startsWith(trimSpace(userText), "No library sources matched this question.")) {
    return std::string(kPrefix) +
           "No library source covers this question: " + afterLabel(userText, "Question:");
  }
  if (auto a = firstSourceAnswer(userText))
    return *a;
  std::string lead = leadingSentences(userText, 2);
  if (lead.empty())
    return std::string(kPrefix) + "There was no question to answer.";
  return std::string(kPrefix) + lead;
}

// Needs at least one message, the last being the tool result; makeReply checks both before
// calling.
std::string toolResultAnswer(const ChatRequest& req) {
  const ChatMessage& result = req.messages.back();
  std::string name;
  for (const auto& m : req.messages) {
    for (const auto& c : m.toolCalls) {
      // Empty ids are skipped so that a result without an id does not match a call without one. If
      // an id occurs twice, the later call's name wins.
      if (!c.id.empty() && c.id == result.toolCallId)
        name = c.function.name;
    }
  }
  std::string quoted(cutUtf8(collapseSpace(contentText(result.content)), 300));
  return std::string(kPrefix) + "The tool " + (name.empty() ? "" : name + " ") + "returned: \"" +
         quoted + "\"";
}

// Cut before the first stop text that occurs.
std::string cutAtStop(std::string text, const json::Json& stop) {
  std::vector<std::string> stops;
  if (stop.is_string())
    stops.push_back(stop.get<std::string>());
  if (stop.is_array()) {
    for (const auto& s : stop) {
      if (s.is_string())
        stops.push_back(s.get<std::string>());
    }
  }
  size_t cut = text.size();
  for (const auto& s : stops) {
    // The earliest match in the text wins, whatever the order of the list: "a b c" with stops "c"
    // and "b" becomes "a ". A stop that does not occur yields npos, which min discards. An empty
    // one would match at 0 and wipe the whole text, hence the test.
    if (!s.empty())
      cut = std::min(cut, text.find(s));
  }
  text.resize(std::min(cut, text.size()));
  return text;
}

// --- Tool calls

const ChatToolDef* pickTool(const ChatRequest& req, const std::string& userText) {
  // Holds pointers into req.tools, and the result is one of them, so the request must outlive it.
  std::vector<const ChatToolDef*> offered;
  for (const auto& t : req.tools) {
    if ((t.type.empty() || t.type == "function") && !t.function.name.empty()) {
      offered.push_back(&t.function);
    }
  }
  const auto& choice = req.toolChoice;
  if (offered.empty() || choice == "none")
    return nullptr;
  auto named = [&](std::string_view name) -> const ChatToolDef* {
    for (auto* t : offered) {
      if (t->name == name)
        return t;
    }
    return nullptr;
  };
  // A choice naming a tool that was not offered is not an error; it falls through to the rules on
  // the message text.
  if (choice.is_object() && choice.contains("function") && choice["function"].is_object()) {
    const auto& f = choice["function"];
    if (f.contains("name") && f["name"].is_string()) {
      if (auto* t = named(f["name"].get<std::string>()))
        return t;
    }
  }
  // With several names in the message, the order of the offer decides, not the order of mention.
  for (auto* t : offered) {
    if (hasWord(userText, t->name))
      return t;
  }
  if (choice == "required" || toLower(userText).find("use the tool") != std::string::npos ||
      hasWord(userText, "call")) {
    return offered.front();
  }
  return nullptr;
}

std::optional<long long> firstNumber(std::string_view text) {
  for (size_t i = 0; i < text.size(); i++) {
    if (!std::isdigit(static_cast<unsigned char>(text[i])))
      continue;
    // A '-' right before the digits counts as a sign: "x-12" gives -12, but "3-5" gives 3, as the
    // scan stops at the first number.
    size_t start = (i > 0 && text[i - 1] == '-') ? i - 1 : i;
    size_t end = i;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
      end++;
    long long n = 0;
    if (parseInt(text.substr(start, end - start), n))
      return n;
    // A run of digits that parseInt rejects is skipped whole, so its tail is not read as another
    // number.
    i = end;
  }
  return std::nullopt;
}

// Arguments for the tool's required properties, filled from the message:
// strings take the quoted phrases in turn, then the whole message.
json::Json argumentsFor(const ChatToolDef& tool, const std::string& userText) {
  // Optional properties are left out; without a usable "required" list the call gets an empty
  // object.
  json::Json args = json::Json::object();
  const auto& p = tool.parameters;
  if (!p.is_object() || !p.contains("required") || !p["required"].is_array())
    return args;
  const json::Json props = p.contains("properties") && p["properties"].is_object()
                               ? p["properties"]
                               : json::Json::object();
  auto quoted = quotedPhrases(userText);
  size_t nextQuote = 0;
  std::string whole(cutUtf8(collapseSpace(userText), 200));
  for (const auto& req : p["required"]) {
    if (!req.is_string())
      continue;
    const std::string name = req.get<std::string>();
    const json::Json schema =
        props.contains(name) && props[name].is_object() ? props[name] : json::Json::object();
    // An enum goes before the type, since only a listed value would satisfy the schema.
    if (schema.contains("enum") && schema["enum"].is_array() && !schema["enum"].empty()) {
      args[name] = schema["enum"][0];
      continue;
    }
    std::string type;
    if (schema.contains("type") && schema["type"].is_string())
      type = schema["type"].get<std::string>();
    // For a list of types such as ["integer", "null"] the first one decides.
    if (schema.contains("type") && schema["type"].is_array() && !schema["type"].empty() &&
        schema["type"][0].is_string())
      type = schema["type"][0].get<std::string>();
    if (type == "integer" || type == "number") {
      // Every numeric property gets the same number, the first in the message, or 1 when there is
      // none.
      args[name] = firstNumber(userText).value_or(1);
    } else if (type == "boolean") {
      args[name] = true;
    } else if (type == "array") {
      args[name] = json::Json::array();
    } else if (type == "object") {
      args[name] = json::Json::object();
    } else if (type == "null") {
      args[name] = nullptr;
    } else if (nextQuote < quoted.size()) {
      // Each phrase is used once: with "a" and "b" quoted, a third string property gets the whole
      // message.
      args[name] = quoted[nextQuote++];
    } else {
      args[name] = whole.empty() ? "stand-in" : whole;
    }
  }
  return args;
}

}  // namespace

Result<ChatRequest> readChatRequest(std::string_view body) {
  auto req = json::read<ChatRequest>(body);
  if (!req)
    return fail(ErrorKind::badInput, "invalid request body: " + req.error().message);
  if (req->messages.empty())
    return fail(ErrorKind::badInput, "messages: at least one message is required");
  for (size_t i = 0; i < req->messages.size(); i++) {
    const auto& c = req->messages[i].content;
    // Refused here because contentText would silently read any other kind as empty.
    if (!c.is_null() && !c.is_string() && !c.is_array()) {
      return fail(ErrorKind::badInput,
                  strf("messages[%zu].content: want a text or a list of parts", i));
    }
  }
  return req;
}

// Also counts earlier reasoning and the arguments of past tool calls, but not tool names or the
// tool definitions.
long long promptTokens(const ChatRequest& req) {
  long long n = 0;
  for (const auto& m : req.messages) {
    n += countWords(contentText(m.content)) + countWords(m.reasoningContent);
    for (const auto& c : m.toolCalls)
      n += countWords(c.function.arguments);
  }
  return n;
}

// Adds no separator, so the pieces must carry their own spaces.
std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces)
    out += p;
  return out;
}

Reply makeReply(const ChatRequest& req) {
  Reply r;
  r.promptTokens = promptTokens(req);
  const ChatMessage* user = lastOfRole(req, "user");
  const std::string userText = user ? contentText(user->content) : std::string();
  // A tool result rules out another call. The last user message is still the one that asked for
  // the tool, so picking again could repeat the same call without end.
  const bool afterTool = !req.messages.empty() && req.messages.back().role == "tool";

  if (wantsThinking(req, userText)) {
    std::string topic = leadingSentences(userText, 1);
    r.reasoning = wordPieces(topic.empty() ? "The stand-in model has nothing to think about."
                                           : "The stand-in model thinks about: " + topic);
  }

  if (const ChatToolDef* tool = afterTool ? nullptr : pickTool(req, userText)) {
    ToolCallReply call{
        randomId("call_"), tool->name,
        bytePieces(json::dumpCompact(argumentsFor(*tool, userText)), kArgumentPieceBytes)};
    // Count the pieces before the move below empties call.
    r.completionTokens = static_cast<long long>(r.reasoning.size() + call.argumentPieces.size());
    r.toolCall = std::move(call);
    r.finishReason = "tool_calls";
    return r;
  }

  std::string text = afterTool ? toolResultAnswer(req) : answerTo(userText);
  // The stop texts are matched against the answer with kPrefix in it, so "model" cuts inside the
  // prefix. Reasoning is not searched.
  r.content = wordPieces(cutAtStop(collapseSpace(text), req.stop));
  r.finishReason = "stop";

  // max_tokens wins whenever it is present, even as 0, and a limit of 0 or less means none.
  const int64_t limit = req.maxTokens.value_or(req.maxCompletionTokens.value_or(0));
  if (limit > 0 && r.reasoning.size() + r.content.size() > static_cast<uint64_t>(limit)) {
    const size_t keep = static_cast<size_t>(limit);
    if (r.reasoning.size() > keep)
      r.reasoning.resize(keep);
    // Reasoning uses up the limit first: with a limit of 5, 3 reasoning pieces leave 2 for
    // content, and 8 are cut to 5 and leave none. The subtraction cannot wrap, as reasoning is at
    // most keep by now, and since the total was over the limit this resize only shrinks.
    r.content.resize(keep - r.reasoning.size());
    r.finishReason = "length";
  }
  r.completionTokens = static_cast<long long>(r.reasoning.size() + r.content.size());
  return r;
}

}  // namespace stash::standin
