// Static files: conditional requests, single and multipart byte ranges, and a
// folder that requests cannot leave.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

#include "core/base/http.h"
#include "core/base/paths.h"
#include "core/base/strf.h"

namespace stash::http {

namespace {

constexpr size_t kCopyChunk = 256 << 10;
constexpr size_t kSniffLen = 512;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0)
      ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

struct ByteRange {
  long long start = 0, length = 0;
  std::string contentRange(long long size) const {
    return strf("bytes %lld-%lld/%lld", start, start + length - 1, size);
  }
};

enum class RangeParse { ok, ignore, invalid, noOverlap };

bool parseNonNegative(std::string_view s, long long& out) {
  if (s.empty() || s.front() == '-' || s.front() == '+')
    return false;
  return parseInt(s, out) && out >= 0;
}

// A "bytes=" range header against a file of the given size. Units other than
// bytes are ignored; a range past the end is dropped, and when none is left
// the request cannot be satisfied.
RangeParse parseRanges(std::string_view header, long long size, std::vector<ByteRange>& out) {
  std::string h = trimSpace(header);
  std::string_view s = h;
  size_t eq = s.find('=');
  if (eq == std::string_view::npos)
    return RangeParse::ignore;
  if (!equalFold(trimSpace(s.substr(0, eq)), "bytes"))
    return RangeParse::ignore;
  s.remove_prefix(eq + 1);
  bool noOverlap = false;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string part = trimSpace(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    if (part.empty())
      continue;
    size_t dash = part.find('-');
    if (dash == std::string::npos)
      return RangeParse::invalid;
    std::string first = trimSpace(std::string_view(part).substr(0, dash));
    std::string last = trimSpace(std::string_view(part).substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      long long n;
      if (!parseNonNegative(last, n))
        return RangeParse::invalid;
      if (n == 0) {
        noOverlap = true;
        continue;
      }
      if (n > size)
        n = size;
      r.start = size - n;
      r.length = n;
      if (r.length == 0) {
        noOverlap = true;
        continue;
      }
    } else {
      long long a;
      if (!parseNonNegative(first, a))
        return RangeParse::invalid;
      long long b = LLONG_MAX;
      if (!last.empty() && (!parseNonNegative(last, b) || b < a))
        return RangeParse::invalid;
      if (a >= size) {
        noOverlap = true;
        continue;
      }
      if (b >= size)
        b = size - 1;
      r.start = a;
      r.length = b - a + 1;
    }
    out.push_back(r);
  }
  if (out.empty() && noOverlap)
    return RangeParse::noOverlap;
  return RangeParse::ok;
}

// Copies [off, off+len) of the file to the writer in chunks. False when the
// client left or the file got shorter.
bool copyRange(ResponseWriter& w, int fd, long long off, long long len, std::vector<char>& buf) {
  while (len > 0) {
    size_t want = static_cast<size_t>(std::min<long long>(len, static_cast<long long>(buf.size())));
    ssize_t n = ::pread(fd, buf.data(), want, off);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    if (!w.write(std::string_view(buf.data(), static_cast<size_t>(n))))
      return false;
    off += n;
    len -= n;
  }
  return true;
}

std::string multipartBoundary() {
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 4; i++)
    b += strf("%08x", rd());
  return b;
}

bool isGetOrHead(const Request& r) {
  return r.method == "GET" || r.method == "HEAD";
}

// Outcome of the modification-time conditions.
enum class Cond { none, passed, failed };

void writeNotModified(ResponseWriter& w) {
  w.headers().remove("Content-Type");
  w.headers().remove("Content-Length");
  w.writeHead(304);
}

// The modification-time conditions; true when they answered the request
// (412 or 304). Mod times at or before the epoch mean "unknown": no
// conditions on them.
bool answeredByConditions(ResponseWriter& w, const Request& r, std::time_t mtime) {
  const bool haveTime = mtime > 0;
  std::time_t t;
  std::string ius = r.header("If-Unmodified-Since");
  if (haveTime && !r.headers.has("If-Match") && !ius.empty() && parseHttpDate(ius, t) &&
      mtime > t) {
    writeText(w, 412, "412 Precondition Failed\n");
    return true;
  }
  Cond inm = Cond::none;
  if (r.headers.has("If-None-Match")) {
    // No entity tags are issued, so only "*" can match.
    inm = trimSpace(r.header("If-None-Match")) == "*" ? Cond::failed : Cond::passed;
  }
  if (inm == Cond::failed && isGetOrHead(r)) {
    writeNotModified(w);
    return true;
  }
  std::string ims = r.header("If-Modified-Since");
  if (inm == Cond::none && haveTime && isGetOrHead(r) && !ims.empty() && parseHttpDate(ims, t) &&
      mtime <= t) {
    writeNotModified(w);
    return true;
  }
  return false;
}

// The content type already set, else by the name's extension, else sniffed
// from the first bytes.
std::string contentTypeOf(ResponseWriter& w, int fd, std::string_view name) {
  std::string ctype = w.headers().get("Content-Type");
  if (ctype.empty())
    ctype = contentTypeByExtension(name);
  if (ctype.empty()) {
    char head[kSniffLen];
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    ctype = sniffContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
  }
  return ctype;
}

// The ranges to send (empty: the whole file), or none when the request was
// answered with 416.
std::optional<std::vector<ByteRange>> wantedRanges(ResponseWriter& w, const Request& r,
                                                   long long size, std::time_t mtime) {
  std::vector<ByteRange> ranges;
  std::string rangeHeader = r.header("Range");
  if (rangeHeader.empty())
    return ranges;
  // If-Range with a date honours the range only for that exact version; an
  // entity tag never matches since none is issued.
  std::string ifRange = trimSpace(r.header("If-Range"));
  std::time_t t;
  if (!ifRange.empty() && !(mtime > 0 && parseHttpDate(ifRange, t) && t == mtime))
    return ranges;
  switch (parseRanges(rangeHeader, size, ranges)) {
    case RangeParse::ok:
      break;
    case RangeParse::ignore:
      ranges.clear();
      break;
    case RangeParse::invalid:
    case RangeParse::noOverlap:
      w.headers().set("Content-Range", strf("bytes */%lld", size));
      w.headers().remove("Accept-Ranges");
      writeText(w, 416, "416 Requested Range Not Satisfiable\n");
      return std::nullopt;
  }
  // Ranges adding up to more than the file (overlaps) cost more than the
  // whole file: send that instead.
  long long sum = 0;
  for (const auto& br : ranges)
    sum += br.length;
  if (sum > size)
    ranges.clear();
  return ranges;
}

// multipart/byteranges: each part "--B\r\nContent-Range\r\nContent-Type\r\n\r\n"
// then its bytes, parts separated by "\r\n", the whole closed by "\r\n--B--\r\n".
void writeMultipart(ResponseWriter& w, int fd, const std::vector<ByteRange>& ranges, long long size,
                    const std::string& ctype, bool withBody, std::vector<char>& buf) {
  const std::string boundary = multipartBoundary();
  std::vector<std::string> partHeads;
  long long total = 0;
  for (size_t i = 0; i < ranges.size(); i++) {
    std::string ph = i == 0 ? "" : "\r\n";
    ph += "--" + boundary + "\r\nContent-Range: " + ranges[i].contentRange(size) +
          "\r\nContent-Type: " + ctype + "\r\n\r\n";
    total += static_cast<long long>(ph.size()) + ranges[i].length;
    partHeads.push_back(std::move(ph));
  }
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  total += static_cast<long long>(tail.size());
  w.headers().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.headers().set("Content-Length", std::to_string(total));
  w.writeHead(206);
  if (!withBody)
    return;
  for (size_t i = 0; i < ranges.size(); i++) {
    if (!w.write(partHeads[i]))
      return;
    if (!copyRange(w, fd, ranges[i].start, ranges[i].length, buf))
      return;
  }
  w.write(tail);
}

void serveOpen(ResponseWriter& w, const Request& r, int fd, std::string_view name, long long size,
               std::time_t mtime) {
  if (mtime > 0)
    w.headers().set("Last-Modified", httpDate(mtime));
  if (answeredByConditions(w, r, mtime))
    return;
  const std::string ctype = contentTypeOf(w, fd, name);
  w.headers().set("Content-Type", ctype);
  w.headers().set("Accept-Ranges", "bytes");
  auto ranges = wantedRanges(w, r, size, mtime);
  if (!ranges)
    return;

  const bool withBody = r.method != "HEAD";
  std::vector<char> buf;
  if (withBody)
    buf.resize(static_cast<size_t>(std::min<long long>(std::max<long long>(size, 1), kCopyChunk)));
  if (ranges->empty()) {
    w.headers().set("Content-Length", std::to_string(size));
    w.writeHead(200);
    if (withBody)
      copyRange(w, fd, 0, size, buf);
  } else if (ranges->size() == 1) {
    const ByteRange& one = ranges->front();
    w.headers().set("Content-Range", one.contentRange(size));
    w.headers().set("Content-Length", std::to_string(one.length));
    w.writeHead(206);
    if (withBody)
      copyRange(w, fd, one.start, one.length, buf);
  } else {
    writeMultipart(w, fd, *ranges, size, ctype, withBody, buf);
  }
}

void answerOpenError(ResponseWriter& w, int err) {
  if (err == EACCES || err == EPERM) {
    writeText(w, 403, "403 Forbidden\n");
  } else if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) {
    notFound(w);
  } else {
    writeText(w, 500, "500 Internal Server Error\n");
  }
}

// Opens a regular file and serves it; anything else is not found.
void serveRegular(ResponseWriter& w, const Request& r, const std::string& path,
                  std::string_view name, int extraFlags) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | extraFlags));
  if (f.fd < 0) {
    answerOpenError(w, errno);
    return;
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    answerOpenError(w, errno);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    notFound(w);
    return;
  }
  serveOpen(w, r, f.fd, name, static_cast<long long>(st.st_size), st.st_mtime);
}

}  // namespace

void serveFile(ResponseWriter& w, const Request& r, const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    notFound(w);
    return;
  }
  serveRegular(w, r, path, path, 0);
}

void serveDir(ResponseWriter& w, const Request& r, const std::string& dir, std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) {
    notFound(w);
    return;
  }
  // Rooted first, so ".." can climb no higher than the folder itself.
  std::string clean = cleanPath("/" + std::string(rel));
  if (clean.back() == '/') {
    notFound(w);
    return;
  }
  char* rootReal = ::realpath(dir.c_str(), nullptr);
  if (!rootReal) {
    notFound(w);
    return;
  }
  std::string root(rootReal);
  std::free(rootReal);
  std::string joined = root + clean;
  char* real = ::realpath(joined.c_str(), nullptr);
  if (!real) {
    answerOpenError(w, errno);
    return;
  }
  std::string target(real);
  std::free(real);
  // A link may point anywhere inside the folder, never outside it.
  if (target == root || !isWithin(root, target)) {
    notFound(w);
    return;
  }
  // The resolved path has no links left; refusing one at open time keeps a
  // link swapped in since then from leading out.
  serveRegular(w, r, target, clean, O_NOFOLLOW);
}

}  // namespace stash::http
