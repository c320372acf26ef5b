#pragma once
// SHA-256 of bytes fed piece by piece, so a download is hashed as it arrives
// instead of being read back from the disk.

#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"

struct evp_md_ctx_st;

namespace stash {

class sha256Stream {
 public:
  sha256Stream();
  ~sha256Stream();
  sha256Stream(const sha256Stream&) = delete;
  sha256Stream& operator=(const sha256Stream&) = delete;

  // Starts over, with no bytes hashed.
  void reset();
  void add(std::string_view data);
  // Starts over with the bytes of the file at path (a part being resumed).
  Status restartFrom(const std::string& path);
  // The bytes hashed so far.
  long long bytes() const { return bytes_; }
  // The digest of those bytes as 64 lower-case hex digits; adding goes on.
  std::string hex() const;

 private:
  struct freeCtx {
    void operator()(evp_md_ctx_st* c) const;
  };
  std::unique_ptr<evp_md_ctx_st, freeCtx> ctx_;
  long long bytes_ = 0;
};

}  // namespace stash
