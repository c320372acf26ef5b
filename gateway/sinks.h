#pragma once
// The three sinks of the exchange: the HTTP response of a client, an answer
// gathered in memory for complete(), and a wrapper that notes whether
// anything has reached the client yet.

#include <functional>
#include <string>
#include <string_view>

#include "core/base/http.h"
#include "gateway/route.h"
#include "gateway/sink.h"

namespace stash::gateway {

// Writes to an HTTP response. Begin sets the gateway's headers (never the
// upstream's) and status 200; every Event is flushed at once.
class httpSink : public sink {
 public:
  explicit httpSink(http::ResponseWriter& w) : w(w) {}
  void Begin(const route& rt, bool stream) override;
  void Body(std::string_view bytes) override;
  void Event(std::string_view name, std::string_view data) override;

  http::ResponseWriter& w;
  bool begun = false;
  bool stream = false;
};

// Gathers an answer for complete(): the route, a whole body, and the text of
// streamed "text_delta" events, each piece also handed to onDelta.
class collectSink : public sink {
 public:
  void Begin(const route& r, bool stream) override;
  void Body(std::string_view bytes) override;
  void Event(std::string_view name, std::string_view data) override;

  route rt;  // empty until Begin
  std::string body;
  std::string text;
  std::function<void(std::string_view)> onDelta;
};

// Forwards to another sink and notes whether Begin has run.
class trackSink : public sink {
 public:
  explicit trackSink(sink& inner) : inner(inner) {}
  void Begin(const route& rt, bool stream) override {
    begun = true;
    inner.Begin(rt, stream);
  }
  void Body(std::string_view bytes) override { inner.Body(bytes); }
  void Event(std::string_view name, std::string_view data) override { inner.Event(name, data); }

  sink& inner;
  bool begun = false;
};

}  // namespace stash::gateway
