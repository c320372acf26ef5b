// Resumable, verified download of one file from a list of sources.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>

#include "core/base/fs.h"
#include "core/base/httpc.h"
#include "core/base/log.h"
#include "core/base/strf.h"
#include "core/base/tasks.h"
#include "fetch/fetcher.h"

namespace stash {

namespace {

constexpr long long kTolerance = 2'000'000;

// The longest a slow source's progress goes untold.
constexpr auto kFlushAfter = std::chrono::milliseconds(100);

using fsx::Fd;

long long fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return 0;
  return st.st_size;
}

void removeFile(const std::string& path) {
  ::unlink(path.c_str());
}

// Writes all of data; errno is left set on failure.
bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

ContentRange parseContentRange(std::string_view value) {
  if (startsWith(value, "bytes"))
    value.remove_prefix(5);
  std::string rest = trimSpace(value);
  auto slash = rest.find('/');
  if (slash == std::string::npos)
    return {};
  std::string range = rest.substr(0, slash), totalText = rest.substr(slash + 1);
  long long total = -1;
  if (totalText != "*" && !parseInt(totalText, total))
    return {};
  if (range == "*")
    return {0, total, true};
  long long start = 0;
  if (parseInt(range.substr(0, range.find('-')), start))
    return {start, total, true};
  return {0, total, false};
}

bool sizeWithinTolerance(long long bytes, long long expected) {
  __int128 b = bytes, e = expected;
  __int128 diff = b > e ? b - e : e - b;
  if (diff <= kTolerance)
    return true;
  return b >= e * (100 - kSizeSlackPercent) / 100 && b <= e * (100 + kSizeSlackPercent) / 100;
}

long long bodyLimit(long long estimate) {
  return estimate > 0 ? 2 * estimate + kTolerance : -1;
}

Result<long long> Fetcher::download(std::stop_token stop, size_t index,
                                    const std::vector<std::string>& sources,
                                    const std::string& dest, const std::string& sha,
                                    long long expected, const ProgressFn& progress,
                                    long long estimate) {
  if (auto st = fsx::mkdirAll(fsx::dirName(dest)); !st)
    return std::unexpected(st.error());
  const std::string part = dest + ".part";
  const std::string src = part + ".src";
  std::vector<std::string> failures;
  for (size_t j = 0; j < sources.size(); j++) {
    const std::string& source = sources[j];
    if (source.empty())
      continue;
    // A partial file is only ever continued from the source it came from.
    auto from = fsx::readFile(src);
    if (!from || trimSpace(*from) != source)
      removeFile(part);
    (void)fsx::writeFileAtomic(src, source, 0644);
    update(
        index,
        [&](FetchItem& row) {
          row.url = source;
          if (j >= 1)
            row.note = strf("fallback source %zu", j);
        },
        true);

    Transfer t{estimate < 0 ? expected : estimate};
    auto n = downloadFrom(stop, source, part, sha, expected, progress, &t);
    if (n) {
      if (::rename(part.c_str(), dest.c_str()) != 0)
        return std::unexpected(sysError("rename " + part + " " + dest, errno));
      removeFile(src);
      return *n;
    }
    if (stop.stop_requested() || isCanceled(n.error())) {
      if (isCanceled(n.error()))
        return std::unexpected(n.error());
      return std::unexpected(canceledError());
    }
    // A full disk is no fault of the source: keep what arrived for the next
    // run, and do not fill the disk again from the next source.
    if (t.noSpace)
      return std::unexpected(wrap(n.error(), source));
    logf("source failed %s: %s", source.c_str(), n.error().message.c_str());
    failures.push_back(source + ": " + n.error().message);
    removeFile(part);
  }
  removeFile(src);
  if (failures.empty())
    return fail("no source url");
  std::string joined;
  for (const auto& f : failures)
    joined += (joined.empty() ? "" : "; ") + f;
  return fail(joined);
}

Result<long long> Fetcher::downloadFrom(std::stop_token stop, const std::string& url,
                                        const std::string& part, const std::string& sha,
                                        long long expected, const ProgressFn& progress,
                                        Transfer* transfer) {
  Transfer own;
  if (!transfer)
    transfer = &own;
  std::optional<sha256Stream> hash;
  if (!sha.empty())
    hash.emplace();
  transfer->hash = hash ? &*hash : nullptr;
  struct forgetHash {
    Transfer* t;
    ~forgetHash() { t->hash = nullptr; }
  } forget{transfer};
  Error last;
  for (int k = 0; k < kAttemptsPerSource; k++) {
    if (k >= 1) {
      auto wait = backoff(k);
      logf("retry %s in %s: %s", fsx::baseName(part).c_str(),
           formatDuration(std::chrono::duration<double>(wait).count()).c_str(),
           last.message.c_str());
      if (!sleepFor(stop, wait))
        return std::unexpected(canceledError());
    }
    auto n = downloadOnce(stop, url, part, progress, transfer);
    if (n) {
      if (expected > 0 && !sizeWithinTolerance(*n, expected)) {
        return fail(ErrorKind::permanent,
                    strf("size mismatch: got %lld bytes, manifest says ~%lld", *n, expected));
      }
      if (!sha.empty()) {
        // A part that was already whole (416) was never read: hash it now.
        std::string got = hash->bytes() == *n ? hash->hex() : fileSHA256(part).value_or("");
        if (!equalFold(got, sha)) {
          return fail(ErrorKind::permanent,
                      strf("sha256 mismatch: got %s want %s", got.c_str(), sha.c_str()));
        }
      }
      return *n;
    }
    if (isPermanent(n.error()))
      return n;
    if (stop.stop_requested() || isCanceled(n.error()))
      return n;
    last = n.error();
  }
  return std::unexpected(last);
}

namespace {

// The request for url, continuing from have bytes with a Range when there
// are any.
Result<std::unique_ptr<httpc::Response>> openFrom(httpc::Client& client, std::stop_token stop,
                                                  const std::string& url, long long have) {
  httpc::Request req;
  req.url = url;
  req.stop = std::move(stop);
  req.headers.set("User-Agent", httpc::userAgent());
  if (have > 0)
    req.headers.set("Range", strf("bytes=%lld-", have));
  // A large receive buffer: fewer, larger reads, each written as it is.
  req.receiveBuffer = httpc::kReceiveBuffer;
  auto opened = client.open(req);
  // A request that cannot be built will not build on the next attempt.
  if (!opened && opened.error().kind == ErrorKind::badInput)
    return fail(permanentError(opened.error()));
  return opened;
}

// What the answer's status means for the part file.
struct BodyPlan {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;  // how the part is opened
  long long offset = 0;                        // where the body's bytes go
  long long total = -1;                        // the whole file's size; -1: untold
  bool complete = false;  // the part already holds the whole file (a 416 at its size)
};

// 200: the body from the start (the hash starts again); 206: from have on,
// the kept bytes hashed first unless the hash saw them; 416: complete when
// the part has the total's size; any other status is an error, permanent
// for a 4xx but 429. A bad range removes the part.
Result<BodyPlan> planBody(httpc::Response& resp, const std::string& url, const std::string& part,
                          long long have, sha256Stream* hash) {
  BodyPlan plan;
  switch (resp.status) {
    case 200: {
      long long announced = -1;
      if (!parseInt(resp.headers.get("Content-Length"), announced) || announced < 0)
        announced = -1;
      plan.total = announced;
      plan.flags |= O_TRUNC;
      if (hash)
        hash->reset();
      return plan;
    }
    case 206: {
      std::string value = resp.headers.get("Content-Range");
      auto cr = parseContentRange(value);
      if (!cr.ok || cr.start != have) {
        removeFile(part);
        return fail(ErrorKind::network, "bad Content-Range " + quote(value));
      }
      if (hash && hash->bytes() != have) {
        if (auto st = hash->restartFrom(part); !st)
          return fail(permanentError(st.error()));
      }
      plan.flags |= O_APPEND;
      plan.offset = have;
      plan.total = cr.total;
      return plan;
    }
    case 416: {
      auto cr = parseContentRange(resp.headers.get("Content-Range"));
      if (cr.total >= 0 && cr.total == have) {
        plan.complete = true;
        return plan;
      }
      removeFile(part);
      return fail(ErrorKind::network, strf("416 at offset %lld (total %lld)", have, cr.total));
    }
    default: {
      std::string msg = "GET " + url + ": " + resp.statusLine();
      if (resp.status >= 400 && resp.status <= 499 && resp.status != 429)
        return fail(ErrorKind::permanent, msg);
      return fail(ErrorKind::network, msg);
    }
  }
}

// Copies a body to the open part file: each read written as it came, then
// hashed, with the drive's free space kept above the floor and progress told
// every kCopyBuffer bytes or kFlushAfter, and at the end.
struct PartCopy {
  PartCopy(int fd_, const std::string& part_, long long offset_, long long total_, long long limit_,
           long long estimate_, long long keepFree_, const ProgressFn& progress_,
           Fetcher::Transfer* transfer_, sha256Stream* hash_)
      : fd(fd_),
        part(part_),
        offset(offset_),
        total(total_),
        limit(limit_),
        estimate(estimate_),
        keepFree(keepFree_),
        progress(progress_),
        transfer(transfer_),
        hash(hash_) {}

  int fd;
  const std::string& part;
  long long offset;  // bytes in the part so far
  long long total;   // -1: untold
  long long limit;   // the body limit; -1: none
  long long estimate;
  long long keepFree;
  const ProgressFn& progress;
  Fetcher::Transfer* transfer;
  sha256Stream* hash;

  long long told = offset;
  std::chrono::steady_clock::time_point lastTold = std::chrono::steady_clock::now();
  // The free space is asked again every kCopyBuffer bytes; in between, what
  // was written is taken off the last answer.
  bool asked = false;
  long long freeLeft = LLONG_MAX;  // LLONG_MAX: unknown
  long long sinceAsked = 0;

  void tell(bool always) {
    if (!progress || offset == told)
      return;
    auto now = std::chrono::steady_clock::now();
    if (always || offset - told >= static_cast<long long>(kCopyBuffer) ||
        now - lastTold >= kFlushAfter) {
      told = offset;
      lastTold = now;
      progress(offset, total);
    }
  }

  Status put(std::string_view data) {
    // A body of unknown size must not fill the drive the settings and the
    // state live on.
    if (!asked || sinceAsked >= static_cast<long long>(kCopyBuffer)) {
      freeLeft = fsx::freeBytes(part).value_or(LLONG_MAX);
      asked = true;
      sinceAsked = 0;
    }
    const long long n = static_cast<long long>(data.size());
    if (freeLeft != LLONG_MAX && freeLeft - sinceAsked - n < keepFree) {
      if (transfer)
        transfer->noSpace = true;
      return fail(ErrorKind::permanent,
                  strf("disk almost full: %lld MB free, %lld MB must stay free",
                       (freeLeft - sinceAsked) / 1'000'000, keepFree / 1'000'000));
    }
    if (!writeAll(fd, data.data(), data.size())) {
      int e = errno;
      if (transfer && (e == ENOSPC || e == EDQUOT))
        transfer->noSpace = true;
      return fail(permanentError(sysError("write " + part, e)));
    }
    if (hash)
      hash->add(data);
    offset += n;
    sinceAsked += n;
    tell(false);
    return {};
  }

  // The part's size once the whole body is in (not yet flushed).
  Result<long long> run(httpc::Response& resp) {
    for (;;) {
      auto got = resp.readView();
      if (!got) {
        // What arrived stays in the part file for the next attempt.
        tell(true);
        if (got.error().kind == ErrorKind::network && total >= 0 && offset < total)
          return fail(ErrorKind::network, strf("short read: %lld of %lld", offset, total));
        return std::unexpected(got.error());
      }
      if (got->empty())
        break;
      if (limit >= 0 && offset + static_cast<long long>(got->size()) > limit) {
        tell(true);
        return fail(ErrorKind::permanent,
                    strf("size mismatch: more than %lld bytes received, manifest says ~%lld; "
                         "download stopped",
                         limit, estimate));
      }
      if (auto st = put(*got); !st) {
        tell(true);
        return std::unexpected(st.error());
      }
    }
    tell(true);
    if (total >= 0 && offset != total)
      return fail(ErrorKind::network, strf("short read: %lld of %lld", offset, total));
    return offset;
  }
};

}  // namespace

Result<long long> Fetcher::downloadOnce(std::stop_token stop, const std::string& url,
                                        const std::string& part, const ProgressFn& progress,
                                        Transfer* transfer) {
  const long long have = fileSize(part);
  auto opened = openFrom(*client_, stop, url, have);
  if (!opened)
    return std::unexpected(opened.error());
  httpc::Response& resp = **opened;

  const long long estimate = transfer ? transfer->estimate : 0;
  sha256Stream* hash = transfer ? transfer->hash : nullptr;
  auto plan = planBody(resp, url, part, have, hash);
  if (!plan)
    return std::unexpected(plan.error());
  if (plan->complete)
    return have;
  const long long limit = bodyLimit(estimate);
  if (limit >= 0 && plan->total > limit) {
    return fail(ErrorKind::permanent,
                strf("size mismatch: server announces %lld bytes, manifest says ~%lld", plan->total,
                     estimate));
  }

  Fd fd(::open(part.c_str(), plan->flags, 0644));
  if (fd.get() < 0)
    return fail(permanentError(sysError("open " + part, errno)));
  PartCopy copy(fd.get(), part, plan->offset, plan->total, limit, estimate,
                diskFloor ? diskFloor() : kDiskFloor, progress, transfer, hash);
  auto end = copy.run(resp);
  if (!end)
    return end;
  if (::fsync(fd.get()) != 0)
    return std::unexpected(sysError("sync " + part, errno));
  return *end;
}

}  // namespace stash
