#include "gateway/exchange.h"

#include "core/base/log.h"
#include "core/base/strf.h"
#include "core/online.h"
#include "gateway/sinks.h"
#include "gateway/upstream_body.h"

namespace stash::gateway {

namespace {

// Every non-blank value of a client header, joined as one.
std::string clientHeader(const http::Headers* client, std::string_view name) {
  if (!client)
    return {};
  std::string out;
  for (const auto& v : client->values(name)) {
    std::string t = trimSpace(v);
    if (t.empty())
      continue;
    if (!out.empty())
      out += ",";
    out += t;
  }
  return out;
}

// The chat request's members the exchange needs before choosing a route.
struct ChatHead {
  std::string model;
  bool stream = false;
  std::optional<OStreamOpts> streamOptions;
  static constexpr auto members =
      std::tuple{json::member("model", &ChatHead::model), json::member("stream", &ChatHead::stream),
                 json::member("stream_options", &ChatHead::streamOptions)};
};

// Whether a failed first attempt on rt may be answered by the local model.
bool mayFallBack(const gwStatus& st, const route& rt, const trackSink& track,
                 const std::stop_token& stop) {
  // A client that has gone away needs no answer, and its cancelled request
  // says nothing about the network.
  return !st && !rt.local() && !track.begun && !stop.stop_requested() && isNetErr(st.error());
}

}  // namespace

Result<std::unique_ptr<httpc::Response>> upstream(Kit& kit, std::stop_token stop, std::string body,
                                                  const http::Headers* client, const route& rt,
                                                  std::string_view path) {
  if (path.empty())
    path = rt.anthropic() ? "/v1/messages" : "/chat/completions";
  httpc::Request req;
  req.method = "POST";
  req.url = rt.BaseURL + std::string(path);
  req.body = std::move(body);
  req.stop = std::move(stop);
  // The key travels in headers; a redirect must not carry it to another host.
  req.followRedirects = false;
  req.headers.set("Content-Type", "application/json");
  req.headers.set("User-Agent", httpc::userAgent());
  if (rt.anthropic()) {
    req.headers.set("x-api-key", rt.Key);
    std::string version = client ? trimSpace(client->get("anthropic-version")) : "";
    req.headers.set("anthropic-version", version.empty() ? "2023-06-01" : version);
    if (std::string beta = clientHeader(client, "anthropic-beta"); !beta.empty())
      req.headers.set("anthropic-beta", beta);
  } else if (rt.Provider == "openrouter") {
    req.headers.set("Authorization", "Bearer " + rt.Key);
    req.headers.set("HTTP-Referer", httpc::kHomePage);
    req.headers.set("X-Title", "Fern");
  } else if (rt.Provider == "tinfoil") {
    req.headers.set("Authorization", "Bearer " + rt.Key);
  }
  auto resp = kit.httpc->open(std::move(req));
  // A base URL that does not parse fails the exchange itself, like a refused
  // connection: the local model may stand in.
  if (!resp && resp.error().kind == ErrorKind::badInput)
    resp.error().kind = ErrorKind::network;
  return resp;
}

gwResult<std::unique_ptr<httpc::Response>> openUpstream(Kit& kit, std::stop_token stop,
                                                        std::string body,
                                                        const http::Headers* client,
                                                        const route& rt, errorText text,
                                                        std::string_view path) {
  auto resp = upstream(kit, std::move(stop), std::move(body), client, rt, path);
  if (!resp) {
    if (rt.local())
      return std::unexpected(gwFault(localUnavailable(kit)));
    return std::unexpected(gwFault(resp.error()));
  }
  httpc::Response& r = **resp;
  if (r.status >= 200 && r.status <= 299)
    return std::move(*resp);
  if (rt.local() && r.status == 503)
    return std::unexpected(gwFault(localUnavailable(kit)));
  const std::string errBody = readErrorBody(r);
  std::string message = text == errorText::body ? trimSpace(errBody) : upstreamMessage(errBody);
  return failGw(r.status, rt.anthropic() ? "upstream_error" : "api_error", std::move(message));
}

std::string upstreamMessage(std::string_view body) {
  if (auto n = json::parse(body); n && n->isObject()) {
    if (const json::Node* e = n->get("error")) {
      if (e->isString())
        return e->text;
      if (e->isObject()) {
        if (const json::Node* m = e->get("message"); m && m->isString())
          return m->text;
      }
    }
  }
  return trimSpace(body);
}

gwStatus runMessages(Kit& kit, std::stop_token stop, std::string_view body,
                     const http::Headers* client, sink& out, const AReq& req) {
  auto rt = resolve(kit, req.model);
  if (!rt)
    return std::unexpected(gwFault(rt.error()));
  trackSink track(out);
  gwStatus st = runMessagesOn(kit, stop, body, client, track, req, *rt);
  if (!mayFallBack(st, *rt, track, stop))
    return st;
  logf("gateway: %s unreachable (%s); falling back to local", rt->Provider.c_str(),
       faultMessage(st.error()).c_str());
  markOffline(kit);
  route local = localRoute(kit, req.model, rt->Provider + " unreachable");
  return runMessagesOn(kit, stop, body, client, track, req, local);
}

gwStatus runChat(Kit& kit, std::stop_token stop, std::string_view body, const http::Headers* client,
                 sink& out) {
  auto parsed = json::parseDocument(body);
  if (!parsed)
    return failGw(400, "invalid_request_error", "bad JSON: " + parsed.error().message);
  // Only an object can be a chat request; the literal null would otherwise
  // go upstream as a request without messages.
  if (!(*parsed)->is_object())
    return failGw(400, "invalid_request_error", "bad JSON: the request must be a JSON object");
  ChatHead head;
  if (auto st = json::decodeDoc(**parsed, *parsed, head); !st)
    return failGw(400, "invalid_request_error", "bad JSON: " + st.error().message);
  parsed->reset();  // only the head is needed from here on
  const bool includeUsage = head.streamOptions && head.streamOptions->includeUsage;

  auto rt = resolve(kit, head.model);
  if (!rt)
    return std::unexpected(gwFault(rt.error()));
  trackSink track(out);
  gwStatus st = runChatOn(kit, stop, body, head.stream, includeUsage, client, *rt, track);
  if (!mayFallBack(st, *rt, track, stop))
    return st;
  markOffline(kit);
  route local = localRoute(kit, head.model, rt->Provider + " unreachable");
  return runChatOn(kit, stop, body, head.stream, includeUsage, client, local, track);
}

}  // namespace stash::gateway
