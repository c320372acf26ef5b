/*
 * Turns an exchange's answer into an HTTP response or into memory. For a client, Begin settles the
 * headers before Body or Event writes to the same response. In memory, streamed events are reduced
 * to the answer's text, and events that do not fit are skipped without an error.
 */
#include "gateway/sinks.h"

#include "core/base/json.h"
#include "core/base/sse.h"

namespace stash::gateway {

void httpSink::Begin(const route& rt, bool isStream) {
  begun = true;
  stream = isStream;
  http::Headers& h = w.headers();
  h.set("x-kit-provider", rt.Provider);
  h.set("x-kit-model", rt.Display);
  if (!rt.Fallback.empty())
    h.set("x-kit-fallback", rt.Fallback + "; answered by local model " + rt.Model);
  if (isStream) {
    beginEventStream(w);
    return;
  }
  h.set("Content-Type", "application/json");
  w.writeHead(200);
}

void httpSink::Body(std::string_view bytes) {
  w.write(bytes);
}

void httpSink::Event(std::string_view name, std::string_view data) {
  sendEvent(w, name, data);
}

void collectSink::Begin(const route& r, bool) {
  rt = r;
}

void collectSink::Body(std::string_view bytes) {
  body.assign(bytes);
}

void collectSink::Event(std::string_view name, std::string_view data) {
  if (name != "content_block_delta")
    return;
  auto n = json::parse(data);
  if (!n || !n->isObject())
    return;
  const json::Node* delta = n->get("delta");
  if (!delta || !delta->isObject() || delta->getString("type") != "text_delta")
    return;
  const json::Node* piece = delta->get("text");
  if (!piece || !piece->isString())
    return;
  // The piece is appended before the callback runs, so onDelta finds text already including it.
  text += piece->text;
  if (onDelta)
    onDelta(piece->text);
}

}  // namespace stash::gateway
