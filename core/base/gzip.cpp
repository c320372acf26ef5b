/*
 * Packs and unpacks gzip streams in memory by driving zlib in a loop. Both directions hand over
 * the input in pieces that fit zlib's counters and let zlib advance next_in, so only avail_in is
 * refilled. gunzip grows its output in steps up to a cap, and isTooLarge recognises the cap error
 * by the message prefix gunzip used.
 */
#include "core/base/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "core/base/strf.h"

namespace stash::gz {

namespace {

constexpr size_t kStep = 64 << 10;

// zlib counts in unsigned int; feed it at most this much at a time.
constexpr size_t kMaxFeed = UINT_MAX / 2;
// Shared by gunzip and isTooLarge, so the wording and the test for it change together.
constexpr std::string_view kTooLarge = "gzip: more than ";

}  // namespace

bool looksGzipped(std::string_view data) {
  return data.size() >= 3 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b && data[2] == 8;
}

Result<std::string> gunzip(std::string_view data, size_t cap, std::string* partial) {
  z_stream z{};
  // 15 is the largest window; adding 16 accepts the gzip wrapper only.
  if (inflateInit2(&z, 15 + 16) != Z_OK)
    return fail(ErrorKind::other, "gzip: cannot start the decoder");
  std::string out;
  int rc = Z_OK;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  size_t left = data.size();
  std::string err;
  for (;;) {
    if (z.avail_in == 0 && left > 0) {
      size_t feed = std::min(left, kMaxFeed);
      z.avail_in = static_cast<uInt>(feed);
      left -= feed;
    }
    size_t have = out.size();
    // One byte past the cap is allowed in, to tell a full output from an overflow: with cap 1000,
    // 1000 bytes pass and 1001 fail.
    if (have >= cap + 1) {
      err = std::string(kTooLarge) + strf("%zu bytes", cap);
      break;
    }
    size_t room = std::min(kStep, cap + 1 - have);
    out.resize(have + room);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_NO_FLUSH);
    // Trims the part of the step that inflate left unused.
    out.resize(have + (room - z.avail_out));
    if (rc == Z_STREAM_END)
      break;
    // Z_BUF_ERROR means no progress was possible; it is final only when no input remains.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && left == 0) {
      err = "gzip: unexpected end of data";
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err = std::string("gzip: ") + (z.msg ? z.msg : "invalid data");
      break;
    }
  }
  inflateEnd(&z);
  // The stream can end in the very call that produced the extra byte, before the check in the loop
  // sees it.
  if (err.empty() && out.size() > cap)
    err = std::string(kTooLarge) + strf("%zu bytes", cap);
  if (!err.empty()) {
    if (partial) {
      if (out.size() > cap)
        out.resize(cap);
      *partial = std::move(out);
    }
    return fail(ErrorKind::badInput, err);
  }
  return out;
}

bool isTooLarge(const Error& e) {
  return e.message.starts_with(kTooLarge);
}

std::string gzip(std::string_view data, int level) {
  z_stream z{};
  // 15 + 16: a gzip wrapper rather than zlib's own.
  deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  // The bound covers the first feed only; longer input relies on the growth below.
  out.resize(deflateBound(&z, static_cast<uLong>(std::min(data.size(), kMaxFeed))) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  size_t left = data.size();
  size_t done = 0;
  for (;;) {
    if (z.avail_in == 0 && left > 0) {
      size_t feed = std::min(left, kMaxFeed);
      z.avail_in = static_cast<uInt>(feed);
      left -= feed;
    }
    if (done == out.size())
      out.resize(out.size() * 2 + kStep);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + done);
    size_t room = std::min(out.size() - done, kMaxFeed);
    z.avail_out = static_cast<uInt>(room);
    // Z_FINISH starts once the last piece is handed over and is repeated until Z_STREAM_END; empty
    // input starts with it.
    int rc = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    done += room - z.avail_out;
    if (rc == Z_STREAM_END)
      break;
  }
  deflateEnd(&z);
  out.resize(done);
  return out;
}

}  // namespace stash::gz
