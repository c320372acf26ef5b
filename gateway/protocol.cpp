/*
 * Converts the loosely shaped parts of both protocols, such as content, tool arguments and stop
 * reasons, into forms that either translation direction can use. Content passes through eachBlock,
 * which decodes a block and hands it to a callback before touching the next; blocksOf collects
 * those blocks and textOf flattens them into one string. The functions keep no changing state
 * between calls.
 */
#include "gateway/protocol.h"

#include <openssl/rand.h>

#include <random>

#include "core/base/strf.h"

namespace stash::gateway {

std::string randID(std::string_view prefix) {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // OpenSSL failing to seed is next to impossible; the kernel's source
    // behind random_device is still a secure one.
    std::random_device rd;
    for (auto& b : bytes)
      b = static_cast<unsigned char>(rd());
  }
  return std::string(prefix) +
         hexEncode(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

json::Raw jsonString(std::string_view text) {
  return json::Raw{json::Json(std::string(text))};
}

json::Raw parseArgs(std::string_view args) {
  std::string trimmed = trimSpace(args);
  if (trimmed.empty())
    return json::Raw{json::Json::object()};
  // Valid JSON that is not an object falls through as well: "[1]" becomes {"_raw":"[1]"}, so
  // callers get an object for any input.
  if (auto n = json::parse(trimmed); n && n->isObject())
    return json::Raw{n->toJson()};
  json::Json wrapped = json::Json::object();
  wrapped["_raw"] = trimmed;
  return json::Raw{std::move(wrapped)};
}

json::Node nodeOf(const json::Json& v) {
  return json::Node::fromJson(v);
}

json::Node nodeOf(const json::Raw& raw) {
  return raw.value ? nodeOf(*raw.value) : json::Node{};
}

std::string rawText(const json::Raw& raw) {
  return raw.value ? json::dumpCompact(*raw.value) : std::string();
}

Status eachBlock(const json::Raw& content, const std::function<void(ABlock&)>& fn) {
  if (!content.value || content.value->is_null())
    return {};
  const json::Json& v = *content.value;
  if (v.is_string()) {
    ABlock b;
    b.type = "text";
    b.text = v.get_ref<const std::string&>();
    fn(b);
    return {};
  }
  if (!v.is_array())
    return fail(json::detail::typeError(v, "", "array"));
  size_t i = 0;
  for (const auto& e : v) {
    ABlock b;
    // The element's index goes into the path given to the decoder, to locate a bad block within
    // the list.
    if (auto st = json::decodeDoc(e, content.value, b, json::detail::indexPath("", i++)); !st)
      return st;
    fn(b);
  }
  return {};
}

Result<std::vector<ABlock>> blocksOf(const json::Raw& content) {
  std::vector<ABlock> blocks;
  if (auto st = eachBlock(content, [&](ABlock& b) { blocks.push_back(std::move(b)); }); !st)
    return fail(st.error());
  return blocks;
}

std::string textOf(const json::Raw& content) {
  std::string out;
  // Needed because `out` can still be empty after a piece was added: texts "" and "b" must give
  // "\nb".
  bool first = true;
  auto st = eachBlock(content, [&](ABlock& b) {
    static const std::string kImage = "[image omitted]";
    const std::string* piece = nullptr;
    if (b.type == "text")
      piece = &b.text;
    else if (b.type == "image")
      piece = &kImage;
    if (!piece)
      return;
    if (!first)
      out += '\n';
    out += *piece;
    first = false;
  });
  // Text gathered before a bad block is discarded, so callers never see a partial result.
  return st ? out : std::string();
}

bool thinkingEnabled(const AReq& req) {
  if (req.thinking.empty())
    return false;
  json::Node n = nodeOf(req.thinking);
  if (!n.isObject())
    return false;
  std::string type = n.getString("type");
  return type == "enabled" || type == "adaptive";
}

int64_t totalTokens(int64_t input, int64_t output) {
  int64_t sum;
  // A sum overflows only when both values have the same sign, so the sign of output picks the
  // limit: INT64_MAX + 1 gives INT64_MAX.
  if (__builtin_add_overflow(input, output, &sum))
    return output < 0 ? INT64_MIN : INT64_MAX;
  return sum;
}

std::string stopReasonOf(std::string_view finishReason, bool hadToolCalls) {
  if (finishReason == "length")
    return "max_tokens";
  if (finishReason == "tool_calls" || finishReason == "function_call")
    return "tool_use";
  // Reached for "stop", an empty reason or an unknown one; "length" has already returned, so a
  // truncated answer with calls stays "max_tokens".
  return hadToolCalls ? "tool_use" : "end_turn";
}

std::string finishReasonOf(std::string_view stopReason) {
  if (stopReason == "tool_use")
    return "tool_calls";
  if (stopReason == "max_tokens")
    return "length";
  // Several reasons collapse here, "end_turn" among them, so the mapping cannot be reversed
  // exactly.
  return "stop";
}

}  // namespace stash::gateway
