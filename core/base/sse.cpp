/*
 * Builds server-sent events and writes them to an HTTP response. beginEventStream has to come
 * first, as it sends the headers; sendEvent then frames, writes and flushes one event per call.
 */
#include "core/base/sse.h"

namespace stash {

std::string sseFrame(std::string_view name, std::string_view data) {
  std::string out;
  out.reserve(name.size() + data.size() + 16);
  if (!name.empty()) {
    out += "event: ";
    out += name;
    out += '\n';
  }
  for (;;) {
    size_t nl = data.find('\n');
    out += "data: ";
    out += data.substr(0, nl);
    out += '\n';
    // Leaving only after a line is written gives empty data its one data line, and "a\n" a second,
    // empty one.
    if (nl == std::string_view::npos)
      break;
    data.remove_prefix(nl + 1);
  }
  out += '\n';
  return out;
}

void beginEventStream(http::ResponseWriter& w) {
  w.headers().set("Content-Type", "text/event-stream");
  w.headers().set("Cache-Control", "no-cache");
  w.headers().set("X-Accel-Buffering", "no");
  w.writeHead(200);
}

bool sendEvent(http::ResponseWriter& w, std::string_view name, std::string_view data) {
  return w.write(sseFrame(name, data)) && w.flush();
}

}  // namespace stash
