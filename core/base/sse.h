#pragma once
// Writing server-sent events, for every event stream the daemon (and its
// stand-in programs) serve. Reading them is the gateway's.
//
// One event on the wire:
//   event: <name>\n     only when the event is named
//   data: <line>\n      once per line of the data
//   \n                  ends the event
// A line that starts with ":" is a comment; clients ignore it.

#include <string>
#include <string_view>

#include "core/base/http.h"

namespace stash {

// The comment that keeps an idle stream open.
inline constexpr std::string_view kSseKeepAlive = ": keepalive\n\n";

// The bytes of one event. Data that spans lines goes out as one data line
// per line, so a client reads back the same value.
std::string sseFrame(std::string_view name, std::string_view data);

// Starts a stream: Content-Type text/event-stream, Cache-Control no-cache,
// X-Accel-Buffering no (no proxy holds events back), then status 200.
void beginEventStream(http::ResponseWriter& w);

// Writes one event and flushes it, so the client sees it now. False once the
// client is gone.
bool sendEvent(http::ResponseWriter& w, std::string_view name, std::string_view data);

}  // namespace stash
