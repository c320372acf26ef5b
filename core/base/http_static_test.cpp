/*
 * Checks static file serving from outside, by sending requests to a running server and comparing
 * status, headers and body with exact values. The fixture builds a small folder, pins one file's
 * modification time and then starts the server, whose handler passes requests to serveFile or
 * serveDir. Tests go through fetch, which turns a target, extra header lines and a method into one
 * response. The content type tables at the end need neither folder nor server and call the lookup
 * functions directly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/http.h"
#include "core/base/http_testing.h"
#include "core/testkit/testkit.h"

namespace stash::http {
namespace {

using namespace std::string_literals;

using testing::Client;
using testing::Response;
using testing::TestServer;

// A whole second above zero: HTTP dates carry no fractions, so a request can name exactly this
// time, and the date conditions apply only to times after the epoch.
constexpr std::time_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

// A folder "www" served whole, with a secret beside it that must stay out of
// reach.
class StaticFiles : public ::testing::Test {
 protected:
  // Runs before each test. The files come first and the server last, so no request can see a
  // half-built folder.
  void SetUp() override {
    root_ = tmp_ / "www";
    digits_ = "0123456789abcdefghij";  // 20 bytes
    testkit::writeFile(root_ + "/digits.txt", digits_);
    testkit::writeFile(root_ + "/page.html", "<p>hi</p>");
    // Has no extension, so its type has to come from its first bytes.
    testkit::writeFile(root_ + "/noext", "<!DOCTYPE html><html></html>");
    testkit::writeFile(root_ + "/world.pmtiles",
                       std::string("PMTiles\x03") + std::string(100, '\0'));
    testkit::writeFile(root_ + "/sub/inner.txt", "inner");
    testkit::writeFile(tmp_ / "secret.txt", "secret");
    ::symlink((tmp_ / "secret.txt").c_str(), (root_ + "/out-link").c_str());
    ::symlink("digits.txt", (root_ + "/in-link.txt").c_str());
    // Access time, then modification time. They are set after the write, which would itself stamp
    // the current time. Only digits.txt gets the fixed time, so the tests on dates use that file.
    timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    ::utimensat(AT_FDCWD, (root_ + "/digits.txt").c_str(), times, 0);
    // The handler captures this and reads root_ on each request, so the fixture's strings must
    // outlive the server.
    server_ = std::make_unique<TestServer>([this](Request& r, ResponseWriter& w) {
      // The one route through serveFile, which takes a path picked by the handler. Other targets
      // go to serveDir, which treats the request path as relative to root_.
      if (r.path == "/one-file") {
        serveFile(w, r, root_ + "/digits.txt");
        return;
      }
      serveDir(w, r, root_, r.path);
    });
    // A fatal failure in SetUp makes the test body be skipped, so no test talks to a server that
    // did not start.
    ASSERT_TRUE(server_->ok());
  }

  // Opens a new connection for each call, so no connection state carries over between cases. The
  // extra text goes in as raw header lines, each of which must bring its own "\r\n".
  Response fetch(const std::string& target, const std::string& extra = "",
                 const std::string& method = "GET") {
    Client c(server_->port());
    c.send(testing::get(target, extra, method));
    // A HEAD response may carry a Content-Length with no body after it, so the reader has to be
    // told not to wait for one.
    auto r = c.readResponse(method == "HEAD");
    EXPECT_TRUE(r) << target;
    // A failed read is recorded above and yields an empty response, so the caller's checks fail
    // normally instead of reading an empty optional.
    return r.value_or(Response{});
  }

  // Members are destroyed in reverse order: the server goes first, then the strings its handler
  // reads, then the folder.
  testkit::TempDir tmp_;
  std::string root_, digits_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(StaticFiles, WholeFileWithHeaders) {
  auto r = fetch("/digits.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, digits_);
  EXPECT_EQ(r.header("content-length"), "20");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("accept-ranges"), "bytes");
  EXPECT_EQ(r.header("last-modified"), "Tue, 14 Nov 2023 22:13:20 GMT");

  auto h = fetch("/digits.txt", "", "HEAD");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("content-length"), "20");

  // Both routes must give the same bytes for the same file.
  EXPECT_EQ(fetch("/one-file").body, digits_);
  EXPECT_EQ(fetch("/page.html").header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(fetch("/noext").header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(fetch("/world.pmtiles").header("content-type"), "application/octet-stream");
}

// All cases run against the 20 bytes of digits.txt. For "-3" the start is 20 - 3 = 17, giving
// 17-19; for "18-1000" the end is cut to 19, leaving two bytes.
TEST_F(StaticFiles, SingleRanges) {
  struct Case {
    const char* range;
    int status;
    // An empty string stands for a response without the header, as in the whole-file cases.
    const char* contentRange;
    // Null skips the body check.
    const char* body;
  };
  // In the last case the ranges hold 16 and 15 bytes; 31 is more than 20, so the whole file is
  // sent with 200.
  const Case cases[] = {
      {"bytes=0-4", 206, "bytes 0-4/20", "01234"},
      {"bytes=5-", 206, "bytes 5-19/20", "56789abcdefghij"},
      {"bytes=-3", 206, "bytes 17-19/20", "hij"},
      {"bytes=-100", 206, "bytes 0-19/20", "0123456789abcdefghij"},
      {"bytes=18-1000", 206, "bytes 18-19/20", "ij"},
      {"bytes= 2-3 ", 206, "bytes 2-3/20", "23"},
      {"bytes=19-19", 206, "bytes 19-19/20", "j"},
      {"bytes=20-", 416, "bytes */20", nullptr},
      {"bytes=-0", 416, "bytes */20", nullptr},
      {"bytes=5-2", 416, "bytes */20", nullptr},
      {"bytes=x-y", 416, "bytes */20", nullptr},
      {"bytes=1", 416, "bytes */20", nullptr},
      {"bytes=30-40,50-", 416, "bytes */20", nullptr},
      // Units other than bytes are ignored; an empty set means the whole file.
      {"items=0-1", 200, "", "0123456789abcdefghij"},
      {"bytes=", 200, "", "0123456789abcdefghij"},
      // Overlaps adding up past the size: cheaper to send the whole file.
      {"bytes=0-15,5-19", 200, "", "0123456789abcdefghij"},
  };
  for (const auto& c : cases) {
    auto r = fetch("/digits.txt", std::string("Range: ") + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header("content-range"), c.contentRange) << c.range;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.range;
    }
  }
}

// The three ranges total 2 + 3 + 2 = 7 bytes, below the file's 20, so they are kept as parts and
// not replaced by the whole file.
TEST_F(StaticFiles, MultipleRangesAsMultipart) {
  auto r = fetch("/digits.txt", "Range: bytes=0-1, 10-12,-2\r\n");
  ASSERT_EQ(r.status, 206);
  std::string ct = r.header("content-type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // Searching backwards from position 0 can match only at the start. It is fatal because the
  // boundary is cut out right after the prefix.
  ASSERT_EQ(ct.rfind(prefix, 0), 0u) << ct;
  std::string b = ct.substr(prefix.size());
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  // The boundary is random for each response, so the expected body is rebuilt around the one
  // received.
  std::string want;
  const std::pair<const char*, const char*> parts[] = {
      {"bytes 0-1/20", "01"}, {"bytes 10-12/20", "abc"}, {"bytes 18-19/20", "ij"}};
  // The first delimiter has no line break before it; later ones do, and that break belongs to the
  // delimiter, not to the part's bytes.
  for (size_t i = 0; i < 3; i++) {
    want += (i ? "\r\n--" : "--") + b + "\r\nContent-Range: " + parts[i].first +
            "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + parts[i].second;
  }
  want += "\r\n--" + b + "--\r\n";
  EXPECT_EQ(r.body, want);

  // HEAD announces the same length and sends nothing.
  auto h = fetch("/digits.txt", "Range: bytes=0-1, 10-12,-2\r\n", "HEAD");
  EXPECT_EQ(h.status, 206);
  EXPECT_EQ(h.header("content-length"), std::to_string(r.body.size()));
}

// Dates equal to the file's time and one second older probe both sides of each comparison. An
// equal date gives 304 for If-Modified-Since and passes If-Unmodified-Since, while If-Range
// accepts nothing but equality.
TEST_F(StaticFiles, ModificationTimeConditions) {
  const std::string same = "Tue, 14 Nov 2023 22:13:20 GMT";
  const std::string older = "Tue, 14 Nov 2023 22:13:19 GMT";
  struct Case {
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"If-Modified-Since: " + same + "\r\n", 304},
      {"If-Modified-Since: Wed, 15 Nov 2023 00:00:00 GMT\r\n", 304},
      {"If-Modified-Since: " + older + "\r\n", 200},
      {"If-Modified-Since: not a date\r\n", 200},
      // If-None-Match takes precedence; no entity tags are issued.
      {"If-None-Match: \"x\"\r\nIf-Modified-Since: " + same + "\r\n", 200},
      {"If-None-Match: *\r\n", 304},
      {"If-Unmodified-Since: " + older + "\r\n", 412},
      {"If-Unmodified-Since: " + same + "\r\n", 200},
      {"Range: bytes=0-1\r\nIf-Range: " + same + "\r\n", 206},
      {"Range: bytes=0-1\r\nIf-Range: " + older + "\r\n", 200},
      {"Range: bytes=0-1\r\nIf-Range: \"etag\"\r\n", 200},
  };
  for (const auto& c : cases) {
    auto r = fetch("/digits.txt", c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers;
    // Last-Modified is set before the conditions are judged, so a 304 still carries it; the
    // content type is dropped.
    if (c.status == 304) {
      EXPECT_EQ(r.header("last-modified"), same);
      EXPECT_EQ(r.header("content-type"), "") << c.headers;
    }
  }
}

// The refusals come from different steps: "/out-link" resolves to a path outside the root,
// "/missing.txt" does not resolve, and "/sub" opens but is not a regular file.
TEST_F(StaticFiles, StaysInsideTheFolder) {
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/sub/inner.txt", 200, "inner"},
      {"/in-link.txt", 200, "0123456789abcdefghij"},  // a link inside the folder
      {"/out-link", 404, nullptr},                    // a link out of it
      {"/%2e%2e/secret.txt", 404, nullptr},           // ".." stops at the folder
      {"/sub/%2e%2e/%2e%2e/secret.txt", 404, nullptr},
      {"/sub", 404, nullptr},  // folders are not listed
      {"/sub/", 404, nullptr},
      {"/", 404, nullptr},
      {"/missing.txt", 404, nullptr},
      {"/digits.txt/x", 404, nullptr},
      {"/digits.txt%00.html", 404, nullptr},
  };
  for (const auto& c : cases) {
    auto r = fetch(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    // One body for all of them, so a client cannot tell a link leading outside from a missing
    // file.
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n") << c.target;
    }
  }
}

// At 3 MiB the file exceeds the 256 KiB copy buffer, so the range of 2,499,001 bytes takes at
// least ten reads, each continuing at the offset where the last one ended.
TEST_F(StaticFiles, LargeFileRangeIsStreamedExactly) {
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++)
    big[i] = static_cast<char>((i * 131) >> 7);
  testkit::writeFile(root_ + "/big.bin", big);
  auto r = fetch("/big.bin", "Range: bytes=1000-2500000\r\n");
  EXPECT_EQ(r.status, 206);
  // Both ends of a range are inclusive, hence the + 1. Comparing inside EXPECT_TRUE keeps a
  // failure from printing megabytes of binary data.
  EXPECT_TRUE(r.body == big.substr(1000, 2500000 - 1000 + 1));
  auto whole = fetch("/big.bin");
  EXPECT_TRUE(whole.body == big);
}

TEST(ContentTypes, ByExtensionThenSniffing) {
  struct Ext {
    const char* name;
    const char* type;
  };
  // An empty type means the name decides nothing, which is what makes the server go on to
  // sniffing. A dot in a folder name does not count, and "archive.tar.gz" goes by its last
  // extension.
  const Ext exts[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.CSS", "text/css; charset=utf-8"},
      {"m.mjs", "text/javascript; charset=utf-8"},
      {"x.pmtiles", "application/octet-stream"},
      {"t.gpx", "application/gpx+xml"},
      {"f.woff2", "font/woff2"},
      {"dir.d/noext", ""},
      {"archive.tar.gz", "application/gzip"},
      {"x.unknownext", ""},
  };
  for (const auto& e : exts)
    EXPECT_EQ(contentTypeByExtension(e.name), e.type) << e.name;

  struct Sniff {
    // A std::string, so that a head can hold NUL bytes; the "s" suffix and the explicit length of
    // 8 keep those in the literals.
    std::string head;
    const char* type;
  };
  // "<base" must not pass for "<b", so a tag name has to end where the match does. A character cut
  // off at the very end still counts as text, since the 512-byte head can split one; a broken
  // sequence in the middle does not.
  const Sniff sniffs[] = {
      {"  \n<!doctype html><p>", "text/html; charset=utf-8"},
      {"<b>bold</b>", "text/html; charset=utf-8"},
      {"<base href=x>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {"\x1F\x8B\x08\x00", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"plain words, and \xC3\xA9t\xC3\xA9", "text/plain; charset=utf-8"},
      {"cut short \xC3", "text/plain; charset=utf-8"},
      {"bad \xC3\x28 utf-8", "application/octet-stream"},
      {std::string("nul\0byte", 8), "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
  };
  for (const auto& s : sniffs)
    EXPECT_EQ(sniffContentType(s.head), s.type) << s.head;
}

}  // namespace
}  // namespace stash::http
