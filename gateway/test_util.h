#pragma once
// Helpers for the gateway's tests: a canned byte source and JSON compared by
// meaning rather than by bytes.

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "gateway/sse.h"

namespace stash::gateway {

// Hands out canned pieces, one per read, then the end of the stream or err.
class FakeSource : public ByteSource {
 public:
  explicit FakeSource(std::vector<std::string> pieces, std::optional<Error> err = std::nullopt)
      : pieces_(std::move(pieces)), err_(std::move(err)) {}

  // Called before each read with the number of pieces handed out so far.
  std::function<void(size_t)> beforeRead;

  Result<size_t> read(char* buf, size_t n) override {
    if (beforeRead)
      beforeRead(next_);
    while (next_ < pieces_.size() && pieces_[next_].size() == offset_) {
      next_++;
      offset_ = 0;
    }
    if (next_ == pieces_.size()) {
      if (err_)
        return std::unexpected(*err_);
      return 0;
    }
    const std::string& p = pieces_[next_];
    size_t take = std::min(n, p.size() - offset_);
    std::memcpy(buf, p.data() + offset_, take);
    offset_ += take;
    if (offset_ == p.size()) {
      next_++;
      offset_ = 0;
    }
    return take;
  }

 private:
  std::vector<std::string> pieces_;
  std::optional<Error> err_;
  size_t next_ = 0;
  size_t offset_ = 0;
};

// The text cut into pieces of n bytes.
inline std::vector<std::string> slices(const std::string& text, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); i += n)
    out.push_back(text.substr(i, n));
  return out;
}

// A JSON document by meaning: objects compare without regard to key order.
inline nlohmann::json J(const char* text) {
  return nlohmann::json::parse(text);
}
inline nlohmann::json J(const std::string& text) {
  return nlohmann::json::parse(text);
}
inline nlohmann::json J(const json::Json& v) {
  return nlohmann::json(v);
}
inline nlohmann::json J(const json::Raw& v) {
  return v.value ? J(*v.value) : nlohmann::json();
}

}  // namespace stash::gateway
