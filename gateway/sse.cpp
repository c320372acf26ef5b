#include "gateway/sse.h"

#include <memory>
#include <vector>

#include "core/base/httpc.h"
#include "core/base/strf.h"

namespace stash::gateway {

Result<size_t> ResponseSource::read(char* buf, size_t n) {
  return resp_.read(buf, n);
}

namespace {

// The event being assembled, line by line.
class EventParser {
 public:
  explicit EventParser(const SseHandler& handle) : handle_(handle) {}

  // Handles one line without its ending. Returns stop when the stream is over.
  Result<Flow> line(std::string_view l) {
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n'))
      l.remove_suffix(1);
    if (l.empty())
      return dispatch();
    if (l.front() == ':')
      return Flow::more;
    if (startsWith(l, "event:")) {
      name_ = trimSpace(l.substr(6));
    } else if (startsWith(l, "data:")) {
      l.remove_prefix(5);
      if (!l.empty() && l.front() == ' ')
        l.remove_prefix(1);
      if (hasData_)
        data_ += '\n';
      data_.append(l);
      hasData_ = true;
    }
    return Flow::more;
  }

  // Ends the event in progress: delivers pending data, then starts afresh.
  Result<Flow> dispatch() {
    Result<Flow> next = Flow::more;
    if (hasData_) {
      if (data_ == "[DONE]")
        next = Flow::stop;
      else
        next = handle_(name_, data_);
    }
    name_.clear();
    data_.clear();
    hasData_ = false;
    return next;
  }

 private:
  const SseHandler& handle_;
  std::string name_;
  std::string data_;
  bool hasData_ = false;  // an event with one empty data line still counts
};

}  // namespace

Status readSSE(ByteSource& src, const SseHandler& handle) {
  EventParser ev(handle);
  auto buf = std::make_unique<char[]>(kSseReadBuffer);
  std::string partial;  // a line whose "\n" has not arrived yet
  for (;;) {
    auto got = src.read(buf.get(), kSseReadBuffer);
    if (!got)
      return fail(got.error());
    if (*got == 0)
      break;
    std::string_view chunk(buf.get(), *got);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        partial.append(chunk);
        break;
      }
      Result<Flow> next = Flow::more;
      if (partial.empty()) {
        next = ev.line(chunk.substr(0, nl));
      } else {
        partial.append(chunk.substr(0, nl));
        next = ev.line(partial);
        partial.clear();
      }
      chunk.remove_prefix(nl + 1);
      if (!next)
        return fail(next.error());
      if (*next == Flow::stop)
        return {};
    }
  }
  if (!partial.empty()) {
    auto next = ev.line(partial);
    if (!next)
      return fail(next.error());
    if (*next == Flow::stop)
      return {};
  }
  if (auto next = ev.dispatch(); !next)
    return fail(next.error());
  return {};
}

}  // namespace stash::gateway
