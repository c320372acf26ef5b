#include "core/base/sse.h"
#include "core/respond.h"
#include "gateway/exchange.h"
#include "gateway/sinks.h"
#include "gateway/upstream_body.h"

namespace stash::gateway {

namespace {

nlohmann::json errorObject(const gwError& e, bool anthropic) {
  nlohmann::json body = {{"error", {{"type", e.typ}, {"message", e.msg}}}};
  if (anthropic)
    body["type"] = "error";
  return body;
}

}  // namespace

std::string errorBody(const gwError& e, bool anthropic) {
  return dumpJSON(errorObject(e, anthropic));
}

void gwFail(http::ResponseWriter& w, const httpSink& s, const gwFault& err, bool anthropic) {
  const gwError e = asGwError(err);
  if (!s.begun) {
    writeJSON(w, e.status, json::Json(errorObject(e, anthropic)));
    return;
  }
  if (!s.stream)
    return;
  std::string frame = sseFrame(anthropic ? "error" : "", errorBody(e, anthropic));
  // A chat stream that failed was left open for its error: clients read
  // nothing after "[DONE]".
  if (!anthropic)
    frame += sseFrame("", "[DONE]");
  w.write(frame);
  w.flush();
}

}  // namespace stash::gateway
