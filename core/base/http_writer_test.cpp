#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/base/http.h"
#include "core/base/http_conn.h"

namespace stash::http::detail {
namespace {

// Records what the writer puts on the wire, gathered sends included.
struct FakeWire : Wire {
  std::string bytes;
  int sends = 0;
  bool send(std::string_view data) override {
    bytes.append(data);
    sends++;
    return true;
  }
  bool send(std::initializer_list<std::string_view> parts) override {
    for (auto p : parts)
      bytes.append(p);
    sends++;
    return true;
  }
  bool closing() const override { return false; }
};

// The body after the head, with chunked framing undone.
std::string bodyOf(const std::string& wire, bool chunked) {
  size_t start = wire.find("\r\n\r\n");
  if (start == std::string::npos)
    return "<no head>";
  std::string rest = wire.substr(start + 4);
  if (!chunked)
    return rest;
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t eol = rest.find("\r\n", at);
    if (eol == std::string::npos)
      return "<bad chunk line>";
    size_t n = std::stoul(rest.substr(at, eol - at), nullptr, 16);
    if (n == 0)
      return rest.substr(eol + 2) == "\r\n" ? out : "<bad last chunk>";
    if (rest.substr(eol + 2 + n, 2) != "\r\n")
      return "<bad chunk end>";
    out += rest.substr(eol + 2, n);
    at = eol + 2 + n + 2;
  }
}

std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++)
    s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// Writes too large for the buffer go out with what precedes them in one
// send, and the framing around them stays whole.
TEST(WriterTest, LargeWritesKeepTheirFraming) {
  struct Case {
    const char* name;
    bool http11;
    bool declareLength;
  };
  const std::string small = pattern(100, 'a');
  const std::string big = pattern(kDirectBytes + 5000, 'A');
  const std::string all = small + big + small;
  for (const Case& c : {Case{"chunked", true, false}, Case{"length", true, true},
                        Case{"until close", false, false}}) {
    SCOPED_TRACE(c.name);
    FakeWire wire;
    Request r;
    r.method = "GET";
    Writer w(wire, r, c.http11, c.http11);
    if (c.declareLength)
      w.headers().set("Content-Length", std::to_string(all.size()));
    EXPECT_TRUE(w.write(small));
    EXPECT_TRUE(w.flush());
    const int before = wire.sends;
    EXPECT_TRUE(w.write(big));
    EXPECT_EQ(wire.sends, before + 1) << "the large write took more than one send";
    EXPECT_TRUE(w.write(small));
    w.finish(false);
    const bool chunked = c.http11 && !c.declareLength;
    EXPECT_EQ(wire.bytes.find("Transfer-Encoding: chunked") != std::string::npos, chunked);
    EXPECT_EQ(bodyOf(wire.bytes, chunked), all);
  }
}

// A socket that takes only part of a gathered send gets the rest, in order.
TEST(WriterTest, SendPartsFinishesPartialSends) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int small = 4096;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string a = pattern(300000, 'a'), b = pattern(700001, 'B'), c = "tail";
  std::string got;
  std::thread reader([&] {
    char buf[1000];  // small reads, so the sender is cut short often
    for (;;) {
      ssize_t n = ::read(sv[1], buf, sizeof buf);
      if (n <= 0)
        return;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  EXPECT_TRUE(sendParts(sv[0], {a, "", b, c}));
  ::shutdown(sv[0], SHUT_WR);
  reader.join();
  ::close(sv[0]);
  ::close(sv[1]);
  EXPECT_TRUE(got == a + b + c) << "got " << got.size() << " bytes";
}

}  // namespace
}  // namespace stash::http::detail
