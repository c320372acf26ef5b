#pragma once
// Server-sent events: the reader every streaming path of the gateway uses.
//
// Framing, as read:
//   event: <name>\n      sets the event's name (trimmed)
//   data: <text>\n       one data line; one blank after the colon is dropped
//   : <comment>\n        ignored, as are id:, retry: and any other line
//   \n                   ends the event; its data lines are joined by "\n"
// A data value of exactly "[DONE]" ends the stream.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace stash::httpc {
class Response;
}

namespace stash::gateway {

// A stream of bytes read in pieces, such as an upstream response body.
struct ByteSource {
  virtual ~ByteSource() = default;
  // Up to n bytes into buf; 0 at the end of the stream.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// The body of an upstream response as a ByteSource.
class ResponseSource : public ByteSource {
 public:
  explicit ResponseSource(httpc::Response& resp) : resp_(resp) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  httpc::Response& resp_;
};

// What an event handler wants next.
enum class Flow { more, stop };

// Takes an event's name (empty when none) and its joined data. Flow::stop
// ends the reading cleanly; an error ends it with that error.
using SseHandler = std::function<Result<Flow>(std::string_view event, std::string_view data)>;

// Bytes read per call on the source.
inline constexpr size_t kSseReadBuffer = 65536;

// Reads events from src until its end, a "[DONE]" event, or the handler
// stopping, and hands each to handle as soon as its closing blank line (or
// the end of the stream) arrives. A final event without its blank line is
// still delivered. Returns the handler's error, or the source's read error at
// once (dropping the event in progress). Lines have no length limit.
Status readSSE(ByteSource& src, const SseHandler& handle);

}  // namespace stash::gateway
