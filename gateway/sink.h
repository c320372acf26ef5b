#pragma once
// Where an exchange writes its answer, in the client's protocol. Begin is
// called at most once and before any Body or Event; then either one Body (a
// whole answer) or a sequence of Events (a stream) follows. A sink belongs to
// one exchange and is not shared between threads.

#include <string_view>

#include "gateway/route.h"

namespace stash::gateway {

class sink {
 public:
  virtual ~sink() = default;
  // The upstream accepted the request; stream tells whether Events or one
  // Body follow.
  virtual void Begin(const route& rt, bool stream) = 0;
  // The whole non-streamed answer: one JSON document.
  virtual void Body(std::string_view bytes) = 0;
  // One streamed event; name may be empty (a data-only event).
  virtual void Event(std::string_view name, std::string_view data) = 0;
};

}  // namespace stash::gateway
