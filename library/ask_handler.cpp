// POST /api/ask: one question, answered whole or as an event stream.

#include <climits>

#include "core/base/sse.h"
#include "core/base/strf.h"
#include "core/respond.h"
#include "library/ask.h"
#include "library/zim_client.h"

namespace stash {

namespace {

// Fields absent from the body keep these defaults; n = 0 leaves the count to the settings.
struct askRequest {
  std::string question;
  std::string model;
  long long n = 0;
  std::string lang;
  bool stream = false;
  static constexpr auto members = std::tuple{
      json::member("question", &askRequest::question), json::member("model", &askRequest::model),
      json::member("n", &askRequest::n), json::member("lang", &askRequest::lang),
      json::member("stream", &askRequest::stream)};
};

bool sendEvent(http::ResponseWriter& w, std::string_view name, const json::Json& value) {
  return stash::sendEvent(w, name, json::dumpCompact(value));
}

}  // namespace

void handleAsk(Kit& kit, http::Request& r, http::ResponseWriter& w) {
  if (r.method != "POST") {
    httpError(w, 405, "POST only");
    return;
  }
  auto body = r.readBody(kAskBodyLimit);
  // A body that cannot be read, such as one over the limit, and one that does not parse share the
  // 400 reply.
  Result<askRequest> req = body ? json::read<askRequest>(*body) : std::unexpected(body.error());
  if (!req) {
    httpError(w, 400, "bad JSON: " + req.error().message);
    return;
  }
  // Runs before ask trims or refuses the question, so blank ones are logged as well.
  if (kit.hooks.logActivity)
    kit.hooks.logActivity("ask", req->question);
  // Clamped before narrowing: 5000000000 becomes INT_MAX, where a bare cast would give 705032704.
  const int n = static_cast<int>(std::clamp<long long>(req->n, INT_MIN, INT_MAX));

  const bool stream =
      req->stream || r.header("Accept").find("text/event-stream") != std::string::npos;
  if (!stream) {
    auto res = ask(kit, r.stop, req->question, req->model, n, nullptr, req->lang, nullptr);
    if (!res) {
      httpError(w, res.error().status, res.error().message);
      return;
    }
    // Headers must be set before the body is written.
    if (!res->fallback.empty())
      w.headers().set("x-kit-fallback", res->fallback);
    writeJSONOf(w, 200, *res);
    return;
  }

  // From here on the status is sent, so a later failure can only be reported as an error event.
  beginEventStream(w);
  w.flush();
  auto onSources = [&](const std::vector<AskSource>& sources) {
    json::Json list = json::encode(sources);
    // With no hits the client still gets an array, never null.
    if (list.is_null())
      list = json::Json::array();
    sendEvent(w, "sources", list);
  };
  auto onDelta = [&](std::string_view piece) {
    sendEvent(w, "delta", json::Json{{"text", std::string(piece)}});
  };
  auto res = ask(kit, r.stop, req->question, req->model, n, onSources, req->lang, onDelta);
  // Tested before the result, since a stop also makes ask fail and that error would have no
  // reader.
  if (r.stop.stop_requested())
    return;  // the client left; nothing more to write
  if (!res) {
    sendEvent(w, "error", json::Json{{"error", res.error().message}});
    return;
  }
  sendEvent(w, "done", json::encode(*res));
}

}  // namespace stash
