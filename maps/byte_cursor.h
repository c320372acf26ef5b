#pragma once
// Little-endian numbers and LEB128 varints over a byte buffer. Reading never
// goes past the end: a short buffer is an error value, not a crash.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace stash {

class byteReader {
 public:
  explicit byteReader(std::string_view data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }

  // Errors: "unexpected end of data", "varint overflows 64 bits".
  Result<uint64_t> varint() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      if (pos_ >= data_.size())
        return fail(ErrorKind::badInput, "unexpected end of data");
      auto b = static_cast<uint8_t>(data_[pos_++]);
      // The tenth byte may only carry the one bit left of 64.
      if (shift == 63 && b > 1)
        return fail(ErrorKind::badInput, "varint overflows 64 bits");
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80))
        return v;
    }
  }

  // Fixed-width fields at an absolute offset; the caller checked the size.
  uint64_t le(size_t at, int width) const {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; i--)
      v = v << 8 | static_cast<uint8_t>(data_[at + static_cast<size_t>(i)]);
    return v;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

class byteWriter {
 public:
  void varint(uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  void append(std::string_view bytes) { out_ += bytes; }
  // width bytes of v at an absolute offset within a buffer already sized.
  static void putLE(std::string& buf, size_t at, uint64_t v, int width) {
    for (int i = 0; i < width; i++) {
      buf[at + static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
      v >>= 8;
    }
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace stash
