// Fuzz target: the event-stream reader of model answers. The same bytes
// must give the same events whether they arrive whole or in small pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "gateway/sse.h"

namespace {

struct Pieces : stash::gateway::ByteSource {
  std::string_view rest;
  size_t piece;
  stash::Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min({n, piece, rest.size()});
    std::memcpy(buf, rest.data(), k);
    rest.remove_prefix(k);
    return k;
  }
};

using Events = std::vector<std::pair<std::string, std::string>>;

Events readAll(std::string_view bytes, size_t piece) {
  Pieces src;
  src.rest = bytes;
  src.piece = piece;
  Events got;
  auto st = stash::gateway::readSSE(src, [&](std::string_view event, std::string_view data) {
    got.emplace_back(std::string(event), std::string(data));
    // A handler that stops at "stop" events, as the gateway's do at the end.
    return stash::Result<stash::gateway::Flow>(event == "stop" ? stash::gateway::Flow::stop
                                                               : stash::gateway::Flow::more);
  });
  stash::fuzz::check(st.has_value());
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  // The first byte picks the piece size of the second reading.
  const size_t piece = 1 + data[0] % 7;
  auto bytes = stash::fuzz::text(data + 1, size - 1);
  stash::fuzz::check(readAll(bytes, bytes.size() + 1) == readAll(bytes, piece));
  return 0;
}
