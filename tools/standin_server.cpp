/*
 * Answers health, model-list and chat-completion requests over HTTP. A chat request passes its
 * checks in a fixed order (method, readiness, body size, parsing, prompt length), and the first
 * one that fails writes its own JSON error and ends the request. What passes is turned into one
 * Reply, which goes out either whole or as a paced stream of server-sent events. The configuration
 * is the only state the routes share, and it does not change after makeHandler has built them.
 */
#include "tools/standin_server.h"

#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>

#include "core/base/json.h"
#include "core/base/sse.h"
#include "core/base/strf.h"
#include "core/base/tasks.h"
#include "tools/standin_reply.h"
#include "tools/standin_text.h"
#include "tools/standin_wire.h"

namespace stash::standin {

namespace {

// In bytes: 32 << 20 = 33,554,432. chat() hands it to readBody as the limit for a request body.
constexpr size_t kMaxBody = 32 << 20;

struct ErrorDetail {
  int64_t code = 0;
  std::string message, type;
  static constexpr auto members = std::tuple{json::member("code", &ErrorDetail::code),
                                             json::member("message", &ErrorDetail::message),
                                             json::member("type", &ErrorDetail::type)};
};

struct ErrorBody {
  ErrorDetail error;
  static constexpr auto members = std::tuple{json::member("error", &ErrorBody::error)};
};

struct HealthBody {
  std::string status;
  static constexpr auto members = std::tuple{json::member("status", &HealthBody::status)};
};

struct ModelEntry {
  std::string id, object;
  int64_t created = 0;
  std::string ownedBy;
  static constexpr auto members =
      std::tuple{json::member("id", &ModelEntry::id), json::member("object", &ModelEntry::object),
                 json::member("created", &ModelEntry::created),
                 json::member("owned_by", &ModelEntry::ownedBy)};
};

struct ModelList {
  std::string object;
  std::vector<ModelEntry> data;
  static constexpr auto members =
      std::tuple{json::member("object", &ModelList::object),
                 json::member("data", &ModelList::data, json::alwaysArray)};
};

template <class T>
void writeJson(http::ResponseWriter& w, int status, const T& v) {
  // The newline joins the body before its size is taken, so Content-Length counts it:
  // {"status":"ok"} has 15 bytes and is announced as 16. The headers must be set before writeHead
  // sends them off.
  std::string body = json::toCompact(v) + "\n";
  w.headers().set("Content-Type", "application/json; charset=utf-8");
  w.headers().set("Content-Length", std::to_string(body.size()));
  w.writeHead(status);
  w.write(body);
}

void writeError(http::ResponseWriter& w, int status, std::string_view type, std::string message) {
  // The same number becomes the HTTP status and the "code" in the body, so the two cannot
  // disagree.
  writeJson(w, status, ErrorBody{{status, std::move(message), std::string(type)}});
}

int64_t unixNow() {
  return static_cast<int64_t>(std::time(nullptr));
}

// Waits out the pause between chunks; false when the client left or the
// server is shutting down.
bool pause(std::chrono::milliseconds d, const std::stop_token& stop) {
  return sleepFor(stop, d);
}

class Routes {
 public:
  explicit Routes(ServeConfig cfg) : cfg_(std::move(cfg)) {}

  // A guard that also answers: true means the 503 has been written, and the caller must return
  // without touching the response again.
  bool loading(http::ResponseWriter& w) const {
    if (std::chrono::steady_clock::now() >= cfg_.readyAt)
      return false;
    writeError(w, 503, "unavailable_error", "Loading model");
    return true;
  }

  void health(http::Request& r, http::ResponseWriter& w) const {
    // The method is checked first, so a POST during loading gets 405 rather than 503. The short
    // circuit also keeps the two guards from both writing a response.
    if (!onlyMethod(r, w, "GET") || loading(w))
      return;
    writeJson(w, 200, HealthBody{"ok"});
  }

  // Listed even while loading, so a client can learn the id early.
  void models(http::Request& r, http::ResponseWriter& w) const {
    if (!onlyMethod(r, w, "GET"))
      return;
    // The creation time is that of the request, so it differs from one call to the next.
    writeJson(w, 200, ModelList{"list", {{cfg_.model, "model", unixNow(), "standin"}}});
  }

  void chat(http::Request& r, http::ResponseWriter& w) const {
    if (!onlyMethod(r, w, "POST") || loading(w))
      return;
    auto body = r.readBody(kMaxBody);
    if (!body) {
      // Only a badInput error from readBody becomes 413; whatever else goes wrong while reading is
      // reported as 400.
      int status = body.error().kind == ErrorKind::badInput ? 413 : 400;
      writeError(w, status, "invalid_request_error", body.error().message);
      return;
    }
    auto req = readChatRequest(*body);
    if (!req) {
      writeError(w, 400, "invalid_request_error", req.error().message);
      return;
    }
    // A prompt that exactly fills the context passes: with ctxSize 100, 100 tokens are accepted
    // and 101 refused. A ctxSize of 0 turns the check off.
    if (long long n = promptTokens(*req); cfg_.ctxSize > 0 && n > cfg_.ctxSize) {
      writeError(w, 400, "exceed_context_size_error",
                 strf("the request exceeds the available context size (%lld tokens, context %lld)",
                      n, cfg_.ctxSize));
      return;
    }
    Reply reply = makeReply(*req);
    // Drawn once per request, so each chunk of a stream carries the same id and time and a client
    // can tell that they belong together.
    AnswerMeta meta{randomId("chatcmpl-"), cfg_.model, unixNow()};
    if (!req->stream) {
      writeJson(w, 200, completionOf(reply, meta));
      return;
    }
    // Every check that may answer with an error status has to come before this point, because from
    // here on the response is an event stream.
    beginEventStream(w);
    auto chunks = chunksOf(reply, meta, req->streamOptions.includeUsage);
    for (size_t i = 0; i < chunks.size(); i++) {
      // There is no wait before the first chunk: five chunks with a 20 ms delay take four pauses,
      // 80 ms. Leaving here or after a failed send also skips the closing "[DONE]".
      if (i > 0 && !pause(cfg_.tokenDelay, r.stop))
        return;
      if (!sendEvent(w, "", json::toCompact(chunks[i])))
        return;
    }
    sendEvent(w, "", "[DONE]");
  }

 private:
  static bool onlyMethod(const http::Request& r, http::ResponseWriter& w, std::string_view method) {
    if (r.method == method)
      return true;
    // Has to be set before writeError, which sends the headers.
    w.headers().set("Allow", std::string(method));
    writeError(w, 405, "invalid_request_error", strf("method %s not allowed", r.method.c_str()));
    return false;
  }

  ServeConfig cfg_;
};

}  // namespace

http::Handler makeHandler(ServeConfig cfg) {
  // The lambdas share ownership of this one object, and the returned handler owns the router that
  // holds them, so both live on after this function returns.
  auto routes = std::make_shared<const Routes>(std::move(cfg));
  auto router = std::make_shared<http::Router>();
  auto health = [routes](http::Request& r, http::ResponseWriter& w) { routes->health(r, w); };
  auto models = [routes](http::Request& r, http::ResponseWriter& w) { routes->models(r, w); };
  auto chat = [routes](http::Request& r, http::ResponseWriter& w) { routes->chat(r, w); };
  for (const char* p : {"/health", "/v1/health"})
    router->handle(p, health);
  for (const char* p : {"/models", "/v1/models"})
    router->handle(p, models);
  for (const char* p : {"/chat/completions", "/v1/chat/completions"})
    router->handle(p, chat);
  router->handle("/", [](http::Request& r, http::ResponseWriter& w) {
    writeError(w, 404, "not_found_error", "File Not Found: " + r.path);
  });
  return [router](http::Request& r, http::ResponseWriter& w) { (*router)(r, w); };
}

}  // namespace stash::standin
