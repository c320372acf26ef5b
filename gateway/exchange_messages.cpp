// The Messages exchange on one route: passed through unchanged to Anthropic,
// translated to and from the chat protocol for every other provider.

#include "core/base/strf.h"
#include "gateway/exchange.h"
#include "gateway/messages_to_chat.h"
#include "gateway/sse.h"
#include "gateway/upstream_body.h"

namespace stash::gateway {

std::string passthroughBody(std::string_view body, const AReq& req, const route& rt) {
  auto obj = parseObject<nlohmann::json>(body);
  if (!obj)
    obj = nlohmann::json(json::encode(req));
  (*obj)["model"] = rt.Model;
  std::string text = dumpJSON(*obj);
  json::release(*obj);
  return text;
}

namespace {

gwStatus toAnthropic(Kit& kit, std::stop_token stop, std::string_view body,
                     const http::Headers* client, sink& out, const AReq& req, const route& rt) {
  auto resp = openUpstream(kit, stop, passthroughBody(body, req, rt), client, rt, errorText::body);
  if (!resp)
    return std::unexpected(resp.error());
  httpc::Response& r = **resp;

  if (req.stream) {
    out.Begin(rt, true);
    ResponseSource src(r);
    auto st = readSSE(src, [&](std::string_view event, std::string_view data) -> Result<Flow> {
      out.Event(event, data);
      return Flow::more;
    });
    if (!st)
      return std::unexpected(gwFault(st.error()));
    return {};
  }
  // The whole answer is read before the head goes out, so an upstream that
  // breaks off is answered with an error status rather than an empty 200.
  auto whole = readWholeBody(r);
  if (!whole)
    return std::unexpected(whole.error());
  out.Begin(rt, false);
  out.Body(*whole);
  return {};
}

gwStatus toChat(Kit& kit, std::stop_token stop, size_t bodySize, const http::Headers* client,
                sink& out, const AReq& req, const route& rt) {
  auto chat = anthropicToOpenAI(rt.Model, rt.local(), req);
  if (!chat)
    return failGw(400, "invalid_request_error", chat.error().message);
  // The chat request is about as long as the client's.
  auto resp = openUpstream(kit, stop, json::toCompact(*chat, bodySize + 4096), client, rt,
                           errorText::message);
  if (!resp)
    return std::unexpected(resp.error());
  httpc::Response& r = **resp;

  const bool thinking = thinkingEnabled(req);
  if (req.stream) {
    out.Begin(rt, true);
    ResponseSource src(r);
    auto st = streamOpenAIToAnthropic(
        src,
        [&](std::string_view event, const json::Json& data) {
          out.Event(event, json::dumpCompact(data));
        },
        rt.Display, thinking);
    if (!st)
      return std::unexpected(gwFault(st.error()));
    return {};
  }
  auto whole = readWholeBody(r);
  if (!whole)
    return std::unexpected(whole.error());
  auto decoded = json::read<OResp>(*whole);
  if (!decoded)
    return failGw(502, "api_error", "bad upstream response: " + decoded.error().message);
  out.Begin(rt, false);
  out.Body(marshalAResp(openAIRespToAnthropic(rt.Display, thinking, *decoded)));
  return {};
}

}  // namespace

gwStatus runMessagesOn(Kit& kit, std::stop_token stop, std::string_view body,
                       const http::Headers* client, sink& out, const AReq& req, const route& rt) {
  if (rt.anthropic())
    return toAnthropic(kit, std::move(stop), body, client, out, req, rt);
  return toChat(kit, std::move(stop), body.size(), client, out, req, rt);
}

}  // namespace stash::gateway
