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
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

json::Raw jsonString(std::string_view text) {
  return json::Raw{json::Json(std::string(text))};
}

json::Raw parseArgs(std::string_view args) {
  std::string trimmed = trimSpace(args);
  if (trimmed.empty())
    return json::Raw{json::Json::object()};
  if (auto n = json::parse(trimmed); n && n->isObject())
    return json::Raw{n->toJson()};
  json::Json wrapped = json::Json::object();
  wrapped["_raw"] = trimmed;
  return json::Raw{std::move(wrapped)};
}

json::Node nodeOf(const json::Json& v) {
  using T = json::Node::Type;
  json::Node n;
  switch (v.type()) {
    case json::Json::value_t::boolean:
      n.type = T::boolean;
      n.boolean = v.get<bool>();
      break;
    case json::Json::value_t::number_integer:
      n.type = T::integer;
      n.integer = v.get<int64_t>();
      break;
    case json::Json::value_t::number_unsigned:
      if (v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
        n.type = T::integer;
        n.integer = static_cast<int64_t>(v.get<uint64_t>());
      } else {
        n.type = T::unsignedInt;
        n.unsignedInt = v.get<uint64_t>();
      }
      break;
    case json::Json::value_t::number_float:
      n.type = T::number;
      n.number = v.get<double>();
      n.text = v.dump();
      break;
    case json::Json::value_t::string:
      n.type = T::string;
      n.text = v.get<std::string>();
      break;
    case json::Json::value_t::array:
      n.type = T::array;
      n.items.reserve(v.size());
      for (const auto& e : v)
        n.items.push_back(nodeOf(e));
      break;
    case json::Json::value_t::object:
      n.type = T::object;
      n.members.reserve(v.size());
      for (const auto& [k, e] : v.items())
        n.members.emplace_back(k, nodeOf(e));
      break;
    default:
      break;  // null, discarded, binary
  }
  return n;
}

json::Node nodeOf(const json::Raw& raw) {
  return raw.value ? nodeOf(*raw.value) : json::Node{};
}

std::string rawText(const json::Raw& raw) {
  return raw.value ? json::dumpCompact(*raw.value) : std::string();
}

Result<std::vector<ABlock>> blocksOf(const json::Raw& content) {
  std::vector<ABlock> blocks;
  if (!content.value || content.value->is_null())
    return blocks;
  if (content.value->is_string()) {
    ABlock b;
    b.type = "text";
    b.text = content.value->get<std::string>();
    blocks.push_back(std::move(b));
    return blocks;
  }
  if (auto st = json::decode(nodeOf(*content.value), blocks); !st)
    return fail(st.error());
  return blocks;
}

std::string textOf(const json::Raw& content) {
  auto blocks = blocksOf(content);
  if (!blocks)
    return {};
  std::string out;
  bool first = true;
  for (const auto& b : *blocks) {
    const std::string* piece = nullptr;
    static const std::string kImage = "[image omitted]";
    if (b.type == "text")
      piece = &b.text;
    else if (b.type == "image")
      piece = &kImage;
    if (!piece)
      continue;
    if (!first)
      out += '\n';
    out += *piece;
    first = false;
  }
  return out;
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
  if (__builtin_add_overflow(input, output, &sum))
    return output < 0 ? INT64_MIN : INT64_MAX;
  return sum;
}

std::string stopReasonOf(std::string_view finishReason, bool hadToolCalls) {
  if (finishReason == "length")
    return "max_tokens";
  if (finishReason == "tool_calls" || finishReason == "function_call")
    return "tool_use";
  return hadToolCalls ? "tool_use" : "end_turn";
}

std::string finishReasonOf(std::string_view stopReason) {
  if (stopReason == "tool_use")
    return "tool_calls";
  if (stopReason == "max_tokens")
    return "length";
  return "stop";
}

}  // namespace stash::gateway
