#include "gateway/sinks.h"

#include "core/base/json.h"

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
    h.set("Content-Type", "text/event-stream");
    h.set("Cache-Control", "no-cache");
    h.set("X-Accel-Buffering", "no");
  } else {
    h.set("Content-Type", "application/json");
  }
  w.writeHead(200);
}

void httpSink::Body(std::string_view bytes) {
  w.write(bytes);
}

void httpSink::Event(std::string_view name, std::string_view data) {
  w.write(sseFrame(name, data));
  w.flush();
}

std::string sseFrame(std::string_view name, std::string_view data) {
  std::string out;
  out.reserve(name.size() + data.size() + 16);
  if (!name.empty()) {
    out += "event: ";
    out += name;
    out += '\n';
  }
  // Data that spans lines (an upstream event joined from several data lines)
  // goes out as several data lines, so a client reads back the same value.
  for (;;) {
    size_t nl = data.find('\n');
    out += "data: ";
    out += data.substr(0, nl);
    out += '\n';
    if (nl == std::string_view::npos)
      break;
    data.remove_prefix(nl + 1);
  }
  out += '\n';
  return out;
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
  text += piece->text;
  if (onDelta)
    onDelta(piece->text);
}

}  // namespace stash::gateway
