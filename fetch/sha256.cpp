/*
 * Keeps one OpenSSL digest context and a byte count in step. restartFrom resets both and replays a
 * file through add, so later add calls continue as if those bytes had just been streamed.
 * fileSHA256 is that replay on a temporary stream, followed by hex.
 */
#include "fetch/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/fs.h"
#include "core/base/strf.h"
#include "fetch/fetcher.h"

namespace stash {

void sha256Stream::freeCtx::operator()(evp_md_ctx_st* c) const {
  EVP_MD_CTX_free(c);
}

sha256Stream::sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  reset();
}

sha256Stream::~sha256Stream() = default;

void sha256Stream::reset() {
  EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  bytes_ = 0;
}

void sha256Stream::add(std::string_view data) {
  EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
  bytes_ += static_cast<long long>(data.size());
}

Status sha256Stream::restartFrom(const std::string& path) {
  // The reset precedes the open, so a failed call has already dropped the earlier bytes, and a
  // read error leaves the stream holding part of the file.
  reset();
  fsx::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok())
    return std::unexpected(sysError("open " + path, errno));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  auto buf = std::make_unique<char[]>(kCopyBuffer);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.get(), kCopyBuffer);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(sysError("read " + path, errno));
    }
    if (n == 0)
      return {};
    add(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
}

std::string sha256Stream::hex() const {
  // Finalising ends a context, so a copy is finalised and ctx_ can take more bytes. A failed step
  // gives an empty string.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), md, &len) != 1)
    return "";
  return hexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

Result<std::string> fileSHA256(const std::string& path) {
  sha256Stream h;
  if (auto st = h.restartFrom(path); !st)
    return std::unexpected(st.error());
  return h.hex();
}

}  // namespace stash
