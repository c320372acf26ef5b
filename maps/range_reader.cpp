// Range reads of a remote archive, with retries.

#include "core/base/httpc.h"
#include "core/base/strf.h"
#include "core/base/tasks.h"
#include "fetch/fetcher.h"
#include "maps/extract.h"

namespace stash {

namespace {

// One attempt; permanent errors say another cannot help.
Result<std::string> readOnce(const rangeReader& rr, std::stop_token stop, uint64_t offset,
                             uint64_t length) {
  httpc::Request req;
  req.url = rr.url;
  req.stop = stop;
  req.headers.set("User-Agent", httpc::userAgent());
  // The last byte of a range is inclusive: offset 100 and length 50 ask for bytes=100-149. A
  // length of 0 has no such form, so read answers it without a request.
  req.headers.set("Range", strf("bytes=%llu-%llu", static_cast<unsigned long long>(offset),
                                static_cast<unsigned long long>(offset + length - 1)));
  auto opened = rr.client->open(req);
  if (!opened) {
    if (opened.error().kind == ErrorKind::badInput)
      return fail(permanentError(opened.error()));
    return std::unexpected(opened.error());
  }
  httpc::Response& resp = **opened;
  // A plain 200 would carry the whole file from byte 0, so only 206 is accepted. A 4xx status is
  // marked permanent; others may be tried again.
  if (resp.status != 206) {
    Error e{ErrorKind::network, "range request: " + resp.statusLine()};
    if (resp.status >= 400 && resp.status <= 499)
      e = permanentError(e);
    return std::unexpected(e);
  }
  uint64_t expected = length;
  auto cr = parseContentRange(resp.headers.get("Content-Range"));
  if (cr.ok) {
    // An answer for other bytes than asked would put them in the wrong place.
    if (cr.start >= 0 && static_cast<uint64_t>(cr.start) != offset)
      return fail(ErrorKind::network, strf("range request: answer starts at byte %lld, not %llu",
                                           cr.start, static_cast<unsigned long long>(offset)));
    // A range that runs past the end of the file is rightly short: with a total of 1000, offset
    // 900 and length 200, 100 bytes are expected.
    if (cr.total >= 0 && static_cast<uint64_t>(cr.total) < offset + length)
      expected = static_cast<uint64_t>(cr.total) > offset ? cr.total - offset : 0;
  }
  // One byte more than expected tells a long answer from a right one.
  auto body = resp.readAll(static_cast<size_t>(expected) + 1);
  std::string data;
  if (body) {
    data = std::move(*body);
  } else if (body.error().kind == ErrorKind::badInput) {
    // The filler is never returned: its size fails the check below, which turns a long answer into
    // a network error that read can retry.
    data.resize(static_cast<size_t>(expected) + 1);  // too large
  } else {
    return std::unexpected(body.error());
  }
  if (data.size() != expected)
    return fail(ErrorKind::network, strf("short range read %zu of %llu", data.size(),
                                         static_cast<unsigned long long>(length)));
  return data;
}

}  // namespace

Result<std::string> rangeReader::read(std::stop_token stop, uint64_t offset,
                                      uint64_t length) const {
  if (length == 0)
    return std::string();
  Error last;
  for (int k = 0; k < kRangeAttempts; k++) {
    if (k > 0) {
      // Unless the reader has its own backoff, the waits grow as 1, 4, 9 seconds and so on. A stop
      // during the wait ends the read as canceled.
      auto wait = backoff ? backoff(k) : std::chrono::milliseconds(1000 * k * k);
      if (!sleepFor(stop, wait))
        return std::unexpected(canceledError());
    }
    auto data = readOnce(*this, stop, offset, length);
    if (data)
      return data;
    // Checked before anything is kept for a retry, so that a canceled read ends at once.
    if (stop.stop_requested() || isCanceled(data.error()))
      return data;
    if (isPermanent(data.error()))
      return data;
    last = data.error();
  }
  return std::unexpected(last);
}

}  // namespace stash
