/*
 * Checks incoming HTTP requests, hands them to runMessages, runChat or countTokens, and writes
 * failures in the error shape of the client's protocol. Messages and token counts share one reader
 * that checks method, size, JSON and a non-empty message list, in that order; chat completions
 * checks method and size here and leaves decoding to runChat. A helper that returns nothing has
 * already written the response, so its caller must return without writing more. The model
 * endpoints rebuild their list from manifest and settings on each request.
 */
#include "gateway/handlers.h"

#include "core/base/strf.h"
#include "core/manifest.h"
#include "core/respond.h"
#include "core/settings.h"
#include "gateway/count_tokens.h"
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
  // Moved, not copied: the body may hold up to 64u << 20 = 67,108,864 bytes.
  return std::move(*body);
}

// The entries of the model list, in order.
json::Json modelEntries(Kit& kit) {
  json::Json data = json::Json::array();
  auto entry = [&](std::string id, std::string owner) {
    data.push_back(
        json::Json{{"id", std::move(id)}, {"object", "model"}, {"owned_by", std::move(owner)}});
  };
  const auto manifest = kitManifestOrEmpty(kit);
  const Manifest& m = *manifest;
  if (auto chat = m.chatModel(kit.root); chat.present)
    entry("local:" + chat.item.id, "local");
  // Added without a condition, so the list is never empty.
  entry("auto", "stashd");
  const Config cfg = loadConfig(kit);
  // Entries follow the order of kCloudProviders, whatever order the settings name the providers
  // in. The "<model>" in the id is literal text.
  for (const char* provider : kCloudProviders) {
    if (!cfg.provider(provider).apiKey.empty())
      entry(std::string(provider) + "/<model>", provider);
  }
  return data;
}

// Whether an error outside the two main endpoints takes the Anthropic shape:
// under /v1/messages, or from a client that speaks Anthropic's protocol.
bool anthropicClient(const http::Request& r) {
  return startsWith(r.path, "/v1/messages") || !r.header("anthropic-version").empty();
}

// Keeps the raw text beside its decoded form because runMessages and countTokens take both.
struct messagesRequest {
  std::string body;
  AReq req;
};

// A Messages request: POST, its body within the limit, decoded, with
// messages. Otherwise its error is written (405 plain, the rest in the
// Anthropic shape) and nothing returned.
std::optional<messagesRequest> readMessagesRequest(http::Request& r, http::ResponseWriter& w) {
  // Checked before the body is read, so a GET with a huge body gets 405, not 413.
  if (r.method != "POST") {
    httpError(w, 405, "POST only");
    return std::nullopt;
  }
  auto body = readBody(r, w, true);
  if (!body)
    return std::nullopt;
  httpSink s(w);
  auto req = json::read<AReq>(*body);
  if (!req) {
    gwFail(w, s, gwError{400, "invalid_request_error", "bad JSON: " + req.error().message}, true);
    return std::nullopt;
  }
  // Also catches a body of "null", which decodes without error to a request with no messages.
  if (req->messages.empty()) {
    gwFail(w, s, gwError{400, "invalid_request_error", "messages is required"}, true);
    return std::nullopt;
  }
  return messagesRequest{std::move(*body), std::move(*req)};
}

void fail(http::ResponseWriter& w, const http::Request& r, gwError e) {
  httpSink s(w);
  gwFail(w, s, e, anthropicClient(r));
}

}  // namespace

void handleMessages(Kit& kit, http::Request& r, http::ResponseWriter& w) {
  auto m = readMessagesRequest(r, w);
  if (!m)
    return;
  httpSink s(w);
  if (auto st = runMessages(kit, r.stop, m->body, &r.headers, s, m->req); !st)
    gwFail(w, s, st.error(), true);
}

void handleChatCompletions(Kit& kit, http::Request& r, http::ResponseWriter& w) {
  if (r.method != "POST") {
    httpError(w, 405, "POST only");
    return;
  }
  // No JSON check follows: runChat gets the raw text, and its decoding errors come back through
  // st.
  auto body = readBody(r, w, false);
  if (!body)
    return;
  httpSink s(w);
  if (auto st = runChat(kit, r.stop, *body, &r.headers, s); !st)
    gwFail(w, s, st.error(), false);
}

void handleModels(Kit& kit, http::Request&, http::ResponseWriter& w) {
  writeJSON(w, 200, json::Json{{"object", "list"}, {"data", modelEntries(kit)}});
}

void handleModel(Kit& kit, http::Request& r, http::ResponseWriter& w) {
  // Needs a path that starts with the prefix, which handleV1 has checked. Slashes after the prefix
  // stay part of the id.
  const std::string id = r.path.substr(std::string_view(kModelsPrefix).size());
  for (auto& e : modelEntries(kit)) {
    if (e["id"] == id) {
      writeJSON(w, 200, e);
      return;
    }
  }
  fail(w, r, gwError{404, "not_found_error", strf("model %s not found", quote(id).c_str())});
}

void handleCountTokens(Kit& kit, http::Request& r, http::ResponseWriter& w) {
  auto m = readMessagesRequest(r, w);
  if (!m)
    return;
  httpSink s(w);
  auto count = countTokens(kit, r.stop, m->body, &r.headers, m->req);
  if (!count) {
    gwFail(w, s, count.error(), true);
    return;
  }
  // Headers go out ahead of the body, so the mark must be set before the sink starts the response.
  if (count->estimate)
    w.headers().set(kTokenCountHeader, kTokenCountEstimate);
  s.Begin(count->rt, false);
  s.Body(count->body);
}

void handleV1(Kit& kit, http::Request& r, http::ResponseWriter& w) {
  if (r.path == "/v1/messages/count_tokens") {
    handleCountTokens(kit, r, w);
    return;
  }
  // The size test sends a bare "/v1/models/" (11 characters, no id) on to the general 404 instead
  // of a lookup of an empty id.
  if (startsWith(r.path, kModelsPrefix) && r.path.size() > std::string_view(kModelsPrefix).size()) {
    handleModel(kit, r, w);
    return;
  }
  fail(w, r,
       gwError{404, "not_found_error",
               strf("not found: %s %s (this gateway serves /v1/messages, "
                    "/v1/messages/count_tokens, /v1/chat/completions and /v1/models)",
                    r.method.c_str(), r.path.c_str())});
}

}  // namespace stash::gateway
