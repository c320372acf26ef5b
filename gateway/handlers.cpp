#include "gateway/handlers.h"

#include "core/manifest.h"
#include "core/respond.h"
#include "core/settings.h"
#include "gateway/exchange.h"
#include "gateway/sinks.h"

namespace stash::gateway {

namespace {

// The request body, or the 413 of either protocol written already.
std::optional<std::string> readBody(http::Request& r, http::ResponseWriter& w, bool anthropic) {
  auto body = r.readBody(kGatewayBodyLimit);
  if (!body) {
    httpSink s(w);
    gwFail(w, s, gwError{413, "invalid_request_error", body.error().message}, anthropic);
    return std::nullopt;
  }
  return std::move(*body);
}

}  // namespace

void handleMessages(Kit& kit, http::Request& r, http::ResponseWriter& w) {
  if (r.method != "POST") {
    httpError(w, 405, "POST only");
    return;
  }
  auto body = readBody(r, w, true);
  if (!body)
    return;
  httpSink s(w);
  auto req = json::read<AReq>(*body);
  if (!req) {
    gwFail(w, s, gwError{400, "invalid_request_error", "bad JSON: " + req.error().message}, true);
    return;
  }
  if (req->messages.empty()) {
    gwFail(w, s, gwError{400, "invalid_request_error", "messages is required"}, true);
    return;
  }
  if (auto st = runMessages(kit, r.stop, *body, &r.headers, s, *req); !st)
    gwFail(w, s, st.error(), true);
}

void handleChatCompletions(Kit& kit, http::Request& r, http::ResponseWriter& w) {
  if (r.method != "POST") {
    httpError(w, 405, "POST only");
    return;
  }
  auto body = readBody(r, w, false);
  if (!body)
    return;
  httpSink s(w);
  if (auto st = runChat(kit, r.stop, *body, &r.headers, s); !st)
    gwFail(w, s, st.error(), false);
}

void handleModels(Kit& kit, http::Request&, http::ResponseWriter& w) {
  json::Json data = json::Json::array();
  auto entry = [&](std::string id, std::string owner) {
    data.push_back(
        json::Json{{"id", std::move(id)}, {"object", "model"}, {"owned_by", std::move(owner)}});
  };
  const Manifest m = loadManifestOrEmpty(kit.root);
  if (auto chat = m.chatModel(kit.root); chat.present)
    entry("local:" + chat.item.id, "local");
  entry("auto", "stashd");
  const Config cfg = loadConfig(kit);
  for (const char* provider : kCloudProviders) {
    if (!cfg.provider(provider).apiKey.empty())
      entry(std::string(provider) + "/<model>", provider);
  }
  writeJSON(w, 200, json::Json{{"object", "list"}, {"data", std::move(data)}});
}

}  // namespace stash::gateway
