/*
 * Answers a token count in one of two ways: it forwards the request to an Anthropic route and
 * returns that answer unchanged, or it adds up the request's characters and divides. The resolved
 * route decides which, and a network failure switches from the first way to the second.
 */
#include "gateway/count_tokens.h"

#include "core/base/log.h"
#include "core/base/strf.h"
#include "core/online.h"
#include "gateway/exchange.h"
#include "gateway/upstream_body.h"

namespace stash::gateway {

namespace {

// Characters, not bytes: a token covers about as many letters in any script.
int64_t chars(std::string_view s) {
  // UTF-8 continuation bytes look like 10xxxxxx, so counting the others counts characters: é is
  // two bytes and adds 1.
  int64_t n = 0;
  for (unsigned char c : s)
    n += (c & 0xC0) != 0x80;
  return n;
}

int64_t contentChars(const json::Raw& content) {
  auto blocks = blocksOf(content);
  // Content that is not a list of blocks is counted as plain text.
  if (!blocks)
    return chars(rawText(content));
  int64_t n = 0;
  for (const ABlock& b : *blocks) {
    n += chars(b.text) + chars(b.thinking) + chars(b.name);
    if (!b.input.empty())
      n += chars(rawText(b.input));
    if (!b.content.empty())
      n += contentChars(b.content);  // a tool result's text or blocks
  }
  return n;
}

tokenCount estimated(const AReq& req, route rt) {
  return {std::move(rt), json::dumpCompact(json::Json{{"input_tokens", estimateInputTokens(req)}}),
          true};
}

}  // namespace

int64_t estimateInputTokens(const AReq& req) {
  int64_t n = contentChars(req.system);
  for (const AMsg& m : req.messages)
    n += contentChars(m.content);
  for (const ATool& t : req.tools) {
    n += chars(t.name) + chars(t.description);
    if (!t.inputSchema.empty())
      n += chars(rawText(t.inputSchema));
  }
  // Adding 3 before the division rounds up: 5 characters give 8 / 4 = 2.
  return (n + kCharsPerToken - 1) / kCharsPerToken +
         kTokensPerMessage * static_cast<int64_t>(req.messages.size());
}

gwResult<tokenCount> countTokens(Kit& kit, std::stop_token stop, std::string_view body,
                                 const http::Headers* client, const AReq& req) {
  auto rt = resolve(kit, req.model);
  if (!rt)
    return std::unexpected(gwFault(rt.error()));
  if (!rt->anthropic())
    return estimated(req, *rt);

  auto resp = openUpstream(kit, stop, passthroughBody(body, req, *rt), client, *rt, errorText::body,
                           "/v1/messages/count_tokens");
  if (!resp) {
    const gwFault& fault = resp.error();
    // The stop check covers a cancelled call that shows up as a network error; without it a cancel
    // could mark the daemon offline. An upstream that did answer with an error is not replaced by
    // an estimate.
    if (stop.stop_requested() || !isNetErr(fault))
      return std::unexpected(fault);
    logf("gateway: %s unreachable (%s); estimating the token count", rt->Provider.c_str(),
         faultMessage(fault).c_str());
    markOffline(kit);
    return estimated(req, localRoute(kit, req.model, rt->Provider + " unreachable"));
  }
  auto whole = readWholeBody(**resp);
  if (!whole)
    return std::unexpected(whole.error());
  return tokenCount{*rt, std::move(*whole), false};
}

}  // namespace stash::gateway
