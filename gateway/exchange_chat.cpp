// The chat exchange on one route: translated to and from the Messages
// protocol for Anthropic, passed through with the model names rewritten for
// every other provider.

#include <chrono>

#include "gateway/chat_to_messages.h"
#include "gateway/exchange.h"
#include "gateway/sse.h"
#include "gateway/upstream_body.h"

namespace stash::gateway {

namespace {

using Ordered = nlohmann::ordered_json;

// Closes a chat stream. A stream that fails is closed by gwFail instead,
// after its error: clients stop reading at "[DONE]".
constexpr std::string_view kDone = "[DONE]";

gwStatus toAnthropic(Kit& kit, std::stop_token stop, std::string_view body, bool stream,
                     bool includeUsage, const http::Headers* client, const route& rt, sink& out,
                     int64_t created) {
  auto req = openAIToAnthropic(body, rt.Model);
  if (!req)
    return failGw(400, "invalid_request_error", req.error().message);
  auto resp = openUpstream(kit, stop, json::toCompact(*req), client, rt, errorText::message);
  if (!resp)
    return std::unexpected(resp.error());
  httpc::Response& r = **resp;

  if (stream) {
    out.Begin(rt, true);
    ResponseSource src(r);
    auto st = streamAnthropicToOpenAI(
        src, [&](std::string_view chunk) { out.Event("", chunk); }, rt.Display, created,
        includeUsage);
    if (!st)
      return std::unexpected(gwFault(st.error()));
    out.Event("", kDone);
    return {};
  }
  auto whole = readWholeBody(r);
  if (!whole)
    return std::unexpected(whole.error());
  auto decoded = json::read<AResp>(*whole);
  if (!decoded)
    return failGw(502, "api_error", "bad upstream response: " + decoded.error().message);
  out.Begin(rt, false);
  out.Body(json::toCompact(anthropicRespToOpenAI(rt.Display, created, *decoded)));
  return {};
}

// The client's body with the route's model; the local server is told not to
// think unless the client chose its own template arguments.
std::string passthroughBody(std::string_view body, const route& rt) {
  Ordered obj = parseObject<Ordered>(body).value_or(Ordered::object());
  obj["model"] = rt.Model;
  if (rt.local() && !obj.contains("chat_template_kwargs"))
    obj["chat_template_kwargs"] = Ordered{{"enable_thinking", false}};
  std::string text = dumpJSON(obj);
  json::release(obj);
  return text;
}

gwStatus toChat(Kit& kit, std::stop_token stop, std::string_view body, bool stream,
                const http::Headers* client, const route& rt, sink& out) {
  auto resp = openUpstream(kit, stop, passthroughBody(body, rt), client, rt, errorText::message);
  if (!resp)
    return std::unexpected(resp.error());
  httpc::Response& r = **resp;

  if (stream) {
    out.Begin(rt, true);
    ResponseSource src(r);
    auto st = readSSE(src, [&](std::string_view, std::string_view data) -> Result<Flow> {
      if (auto chunk = parseObject<Ordered>(data)) {
        (*chunk)["model"] = rt.Display;
        out.Event("", dumpJSON(*chunk));
      }
      return Flow::more;
    });
    if (!st)
      return std::unexpected(gwFault(st.error()));
    out.Event("", kDone);
    return {};
  }
  auto whole = readWholeBody(r);
  if (!whole)
    return std::unexpected(whole.error());
  auto obj = parseObject<Ordered>(*whole);
  if (!obj)
    return failGw(502, "api_error", "bad upstream response");
  (*obj)["model"] = rt.Display;
  out.Begin(rt, false);
  out.Body(dumpJSON(*obj));
  return {};
}

}  // namespace

gwStatus runChatOn(Kit& kit, std::stop_token stop, std::string_view body, bool stream,
                   bool includeUsage, const http::Headers* client, const route& rt, sink& out) {
  const int64_t created = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  if (rt.anthropic())
    return toAnthropic(kit, std::move(stop), body, stream, includeUsage, client, rt, out, created);
  return toChat(kit, std::move(stop), body, stream, client, rt, out);
}

}  // namespace stash::gateway
