// The reverse proxy between a scripted upstream and a recording response
// writer, so what the client would see, and when, is visible.

#include "children/proxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "children/fake_upstream_test.h"
#include "core/base/http_testing.h"
#include "core/base/httpc.h"
#include "core/base/strf.h"
#include "core/testkit/testkit.h"

namespace stash {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_upstream::FakeUpstream;
using testing_upstream::Piece;

// Stands in for the client's connection: it keeps each write with its arrival time and flush
// state, and can play a client that leaves partway through an answer. The tests read its public
// fields directly after the handler has returned.
class RecordingWriter : public http::ResponseWriter {
 public:
  http::Headers& headers() override { return headers_; }
  // The first status wins; a repeated call changes neither the status nor headAt.
  void writeHead(int status) override {
    if (head_)
      return;
    head_ = true;
    status_ = status;
    headAt = Clock::now();
  }
  bool write(std::string_view bytes) override {
    // A body written without a head implies status 200.
    if (!head_)
      writeHead(200);
    if (gone)
      return false;
    writes.push_back({std::string(bytes), Clock::now(), false});
    body += bytes;
    // The write that reaches the limit still succeeds, and the flush after it reports the loss.
    // With a limit of 2, serveProxy therefore stops at its second body flush, not at a third
    // write.
    if (goneAfterWrites && writes.size() >= goneAfterWrites)
      gone = true;
    return true;
  }
  // Marks only the latest write, so an earlier one that was never flushed stays visible as such. A
  // flush before any write, as serveProxy does to send the head alone, marks nothing.
  bool flush() override {
    if (!writes.empty())
      writes.back().flushed = true;
    return !gone;
  }
  bool headWritten() const override { return head_; }
  int status() const override { return status_; }
  void abort() override { aborted = true; }

  struct Write {
    std::string bytes;
    Clock::time_point at;
    bool flushed;
  };
  std::vector<Write> writes;
  std::string body;
  Clock::time_point headAt;
  bool gone = false;
  bool aborted = false;
  size_t goneAfterWrites = 0;  // the client leaves after this many writes

 private:
  http::Headers headers_;
  bool head_ = false;
  int status_ = 0;
};

using http::testing::StringBody;

// Fills both the raw and the decoded path, because upstreamPath forwards the raw one but falls
// back to the decoded one when the prefix was sent escaped. The peer carries a port so that tests
// can see it removed from X-Forwarded-For.
http::Request request(const std::string& method, const std::string& rawPath,
                      const std::string& rawQuery = "") {
  http::Request r;
  r.method = method;
  r.rawPath = rawPath;
  http::percentDecode(rawPath, r.path, false);
  r.rawQuery = rawQuery;
  r.target = rawPath + (rawQuery.empty() ? "" : "?" + rawQuery);
  r.version = "HTTP/1.1";
  r.peer = "127.0.0.1:5555";
  return r;
}

http::Handler proxyTo(const FakeUpstream& up, const std::string& strip = "") {
  return reverseProxy(
      std::make_shared<httpc::Client>(),
      {"http://127.0.0.1:" + std::to_string(up.port()), strip, "upstream down", ""});
}

// The match is case-sensitive and anchored on the preceding line break, so "Te" cannot match the
// tail of a longer header name. "(none)" keeps a missing header apart from an empty value.
std::string headerOf(const std::string& head, const std::string& name) {
  auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos)
    return "(none)";
  // Skips the line break, the name, the colon and the space: for "Host" that is 4 + 4 = 8
  // characters.
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

TEST(Proxy, ForwardsRequestAndAnswer) {
  // The length is given because the bytes contain zeros; built from the bare literal, the string
  // would end after three bytes.
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00", 17);
  FakeUpstream up([&](const std::string&, const std::string&) {
    return std::vector<Piece>{
        {"HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\n"
         "Content-Encoding: gzip\r\nX-Up: 1\r\nConnection: close, X-Hop\r\n"
         "X-Hop: secret\r\nKeep-Alive: timeout=5\r\nContent-Length: " +
         std::to_string(gz.size()) + "\r\n\r\n" + gz}};
  });
  auto r = request("POST", "/llm/v1/chat/completions", "x=1&y=%20");
  // X-Private is an ordinary header that becomes hop-by-hop only because Connection names it; Te
  // and Upgrade are dropped by the fixed list. The upstream answer does the same with X-Hop.
  for (auto [k, v] : std::initializer_list<std::pair<const char*, const char*>>{
           {"Host", "127.0.0.1:8723"},
           {"Connection", "keep-alive, X-Private"},
           {"X-Private", "p"},
           {"X-Forwarded-For", "10.0.0.1"},
           {"Te", "trailers"},
           {"Upgrade", "h2c"},
           {"Authorization", "Bearer k"},
           {"Accept-Encoding", "gzip"},
           {"Content-Length", "4"},
           {"Content-Type", "application/json"}}) {
    r.headers.add(k, v);
  }
  StringBody body("ping");
  r.body = &body;
  RecordingWriter w;
  proxyTo(up, "/llm")(r, w);

  // No waiting is needed here: the fake upstream records a request before it sends any of the
  // answer. The check must be fatal, since front() on an empty list is undefined.
  ASSERT_EQ(up.requests().size(), 1u);
  auto [head, sent] = up.requests().front();
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "POST /v1/chat/completions?x=1&y=%20 HTTP/1.1");
  EXPECT_EQ(headerOf(head, "Host"), "127.0.0.1:8723");
  // The address already in the header stays first and the peer is appended without its port.
  EXPECT_EQ(headerOf(head, "X-Forwarded-For"), "10.0.0.1, 127.0.0.1");
  EXPECT_EQ(headerOf(head, "Authorization"), "Bearer k");
  EXPECT_EQ(headerOf(head, "Accept-Encoding"), "gzip");
  EXPECT_EQ(headerOf(head, "Content-Type"), "application/json");
  // The client's own Content-Length is not copied; this one is produced again from the parsed body
  // length.
  EXPECT_EQ(headerOf(head, "Content-Length"), "4");
  for (const char* hop : {"Te", "Upgrade", "X-Private", "Connection"}) {
    EXPECT_EQ(headerOf(head, hop), "(none)") << hop;
  }
  EXPECT_EQ(sent, "ping");

  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.headers().get("X-Up"), "1");
  EXPECT_EQ(w.headers().get("Content-Encoding"), "gzip");
  EXPECT_EQ(w.headers().get("Content-Length"), std::to_string(gz.size()));
  for (const char* hop : {"X-Hop", "Keep-Alive", "Connection"}) {
    EXPECT_FALSE(w.headers().has(hop)) << hop;
  }
  EXPECT_EQ(w.body, gz);  // passed through, not decompressed
}

// The client's body reaches the upstream while the client is still sending
// it, with its length when it gave one and chunked otherwise.
TEST(Proxy, RequestBodyStreamsUpstream) {
  std::atomic<bool> upstreamHasBytes = false;
  // A real HTTP server is used because FakeUpstream neither decodes chunked bodies nor reports a
  // request before its body is complete.
  http::testing::TestServer up([&](http::Request& r, http::ResponseWriter& w) {
    char buf[65536];
    size_t n = 0;
    for (;;) {
      auto k = r.body->read(buf, sizeof buf);
      if (!k || *k == 0)
        break;
      n += *k;
      // Set from the server's thread after the first bytes, long before the body ends; this is
      // what the client's body reader waits for.
      upstreamHasBytes = true;
    }
    http::writeText(w, 200,
                    strf("te=%s cl=%s n=%zu", r.header("Transfer-Encoding").c_str(),
                         r.header("Content-Length").c_str(), n));
  });
  ASSERT_TRUE(up.ok());
  // Half of the body, then a wait for the upstream to have seen some of it.
  class HalfThenWait : public http::BodyReader {
   public:
    HalfThenWait(size_t total, std::atomic<bool>& seen)
        : left_(total), half_(total / 2), seen_(seen) {}
    Result<size_t> read(char* buf, size_t n) override {
      // Pauses once, at the halfway point. A proxy that collected the whole body first would never
      // let the flag rise, so the five-second limit turns that into a failed expectation instead
      // of a hang.
      if (sent_ >= half_ && !waited_) {
        waited_ = true;
        auto end = Clock::now() + 5s;
        while (!seen_ && Clock::now() < end)
          std::this_thread::sleep_for(5ms);
        sawEarly = seen_;
      }
      // Hands out at most 32 KiB a call. Once nothing is left, k is 0, which tells the proxy that
      // the body has ended.
      size_t k = std::min({n, left_, size_t{32768}});
      std::memset(buf, 'b', k);
      left_ -= k;
      sent_ += k;
      return k;
    }
    bool sawEarly = false;

   private:
    size_t left_, half_, sent_ = 0;
    bool waited_ = false;
    std::atomic<bool>& seen_;
  };
  for (bool sized : {true, false}) {
    // Both rounds share one server, so a flag left over from the first would let the second pass
    // without streaming.
    upstreamHasBytes = false;
    const size_t total = 8 << 20;
    auto r = request("POST", "/llm/upload");
    // Exactly one framing header is sent, matching the two ways hasBody recognises a body: a
    // parsed length, or Transfer-Encoding with the length left unset.
    if (sized)
      r.headers.add("Content-Length", std::to_string(total));
    else
      r.headers.add("Transfer-Encoding", "chunked");
    HalfThenWait body(total, upstreamHasBytes);
    r.body = &body;
    RecordingWriter w;
    reverseProxy(std::make_shared<httpc::Client>(),
                 {"http://127.0.0.1:" + std::to_string(up.port()), "/llm", "down", ""})(r, w);
    EXPECT_EQ(w.status(), 200) << w.body;
    // The sized round expects "te= cl=8388608 n=8388608", the other "te=chunked cl= n=8388608".
    EXPECT_EQ(w.body, strf("te=%s cl=%s n=%zu", sized ? "" : "chunked",
                           sized ? std::to_string(total).c_str() : "", total));
    EXPECT_TRUE(body.sawEarly) << "the body was held back until it was whole; sized=" << sized;
  }
}

// Cross-origin permissions of the children never reach the client; a
// target's content policy is set on every answer.
TEST(Proxy, CrossOriginHeadersDroppedAndPolicySet) {
  // One header name is in lower case to show that the filter ignores case.
  FakeUpstream up([](const std::string&, const std::string&) {
    return std::vector<Piece>{
        {"HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\n"
         "access-control-allow-methods: GET\r\nAccess-Control-Expose-Headers: X\r\n"
         "Content-Security-Policy: default-src *\r\nX-Kept: 1\r\nContent-Length: 2\r\n\r\nok"}};
  });
  auto r = request("GET", "/kiwix/book/page.html");
  RecordingWriter w;
  reverseProxy(std::make_shared<httpc::Client>(), {"http://127.0.0.1:" + std::to_string(up.port()),
                                                   "", "down", kLibraryPagePolicy})(r, w);
  EXPECT_EQ(w.status(), 200);
  for (const auto& h : w.headers().all())
    EXPECT_FALSE(startsWith(toLower(h.name), "access-control-")) << h.name;
  // Comparing the full list of values proves that the upstream's policy was replaced, not joined
  // by a second one.
  EXPECT_EQ(w.headers().values("Content-Security-Policy"),
            std::vector<std::string>{kLibraryPagePolicy});
  EXPECT_EQ(w.headers().get("X-Kept"), "1");
  EXPECT_EQ(w.body, "ok");
}

// An answer the upstream breaks off is broken off for the client too.
TEST(Proxy, UpstreamCutOffAbortsTheAnswer) {
  struct Case {
    const char* name;
    std::string reply;
    bool aborted;
  };
  // The upstream closes after its piece. The sized reply has then delivered 10 of 100 bytes and
  // the chunked one lacks its zero-length last chunk; "whole" has that chunk and must not be
  // aborted.
  const Case cases[] = {
      {"sized", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b", true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true},
      {"whole", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    FakeUpstream up(
        [&](const std::string&, const std::string&) { return std::vector<Piece>{{c.reply}}; });
    auto r = request("GET", "/llm/x");
    RecordingWriter w;
    proxyTo(up, "/llm")(r, w);
    EXPECT_EQ(w.aborted, c.aborted) << c.name;
  }
}

TEST(Proxy, UpstreamPaths) {
  FakeUpstream up(FakeUpstream::status([] { return 200; }));
  struct Case {
    const char* strip;
    const char* rawPath;
    const char* query;
    const char* want;
  };
  // The space ending each expected string pins the end of the request target. "/%6Clm/health"
  // matches "/llm" only once decoded, so its remainder is encoded anew; the other paths keep the
  // client's escapes, including %26 in the query.
  const Case cases[] = {
      {"/llm", "/llm/v1/models", "", "GET /v1/models "},
      {"/llm", "/llm/", "", "GET / "},
      {"/llm", "/%6Clm/health", "", "GET /health "},
      {"", "/kiwix/content/a%20b/%C3%A9t%C3%A9.html", "q=1&r=%26",
       "GET /kiwix/content/a%20b/%C3%A9t%C3%A9.html?q=1&r=%26 "},
      {"", "/kiwix/", "", "GET /kiwix/ "},
  };
  for (const auto& c : cases) {
    auto r = request("GET", c.rawPath, c.query);
    RecordingWriter w;
    proxyTo(up, c.strip)(r, w);
    EXPECT_EQ(w.status(), 200) << c.rawPath;
    auto head = up.requests().back().first;
    EXPECT_EQ(head.substr(0, head.find("HTTP/1.1")), c.want);
  }
}

// Each piece reaches the client, flushed, as soon as it arrives.
TEST(Proxy, EventStreamPassesThroughLive) {
  FakeUpstream up([](const std::string&, const std::string&) {
    // Chunk sizes are hexadecimal: "b" covers the 11 bytes of an event with its two newlines, "c"
    // the 12 bytes of "data: [DONE]".
    return std::vector<Piece>{{"HTTP/1.1 200 OK\r\nContent-Type: "
                               "text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"},
                              {"b\r\ndata: one\n\n\r\n", 0ms},
                              {"b\r\ndata: two\n\n\r\n", 300ms},
                              {"c\r\ndata: [DONE]\r\n0\r\n\r\n", 300ms}};
  });
  auto r = request("POST", "/llm/v1/chat/completions");
  RecordingWriter w;
  auto t0 = Clock::now();
  proxyTo(up, "/llm")(r, w);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().get("Content-Type"), "text/event-stream");
  EXPECT_FALSE(w.headers().has("Transfer-Encoding"));
  EXPECT_EQ(w.body, "data: one\n\ndata: two\n\ndata: [DONE]");
  ASSERT_GE(w.writes.size(), 3u);
  EXPECT_LT(w.headAt - t0, 200ms);  // the head did not wait for the body
  for (const auto& x : w.writes)
    EXPECT_TRUE(x.flushed) << x.bytes;
  EXPECT_EQ(w.writes[0].bytes, "data: one\n\n");
  // The upstream pauses 300ms between events; the 50ms of slack allows for the earlier write being
  // recorded late. Events held back and passed on together would show almost no gap.
  EXPECT_GE(w.writes[1].at - w.writes[0].at, 250ms);
  EXPECT_GE(w.writes.back().at - w.writes[1].at, 250ms);
}

TEST(Proxy, UpstreamDownIs503) {
  int port = testkit::freePort();
  // The null client also exercises the path where reverseProxy creates its own.
  auto h = reverseProxy(nullptr, {"http://127.0.0.1:" + std::to_string(port), "/llm",
                                  "local model server (llama-server) is not running", ""});
  auto r = request("GET", "/llm/v1/models");
  RecordingWriter w;
  h(r, w);
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body, "{\"error\":\"local model server (llama-server) is not running\"}\n");
  EXPECT_EQ(w.headers().get("Content-Type"), "application/json; charset=utf-8");
}

// The upstream exchange ends when the client leaves, whether that shows as
// the stop token or as a failed write.
TEST(Proxy, ClientLeavingEndsUpstream) {
  for (bool byToken : {true, false}) {
    FakeUpstream up([](const std::string&, const std::string&) {
      std::vector<Piece> p{
          {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
           "Transfer-Encoding: chunked\r\n\r\n"}};
      // 300 pieces at 100ms each make about 30 seconds of stream with no final chunk, so returning
      // within 2 seconds is possible only if the exchange is cut short.
      for (int i = 0; i < 300; i++)
        p.push_back({"6\r\ndata:\n\r\n", 100ms});
      return p;
    });
    auto r = request("GET", "/llm/stream");
    std::stop_source client;
    r.stop = client.get_token();
    RecordingWriter w;
    // Zero turns the write limit off, so each round has exactly one way of leaving.
    w.goneAfterWrites = byToken ? 0 : 2;
    std::thread leaver;
    if (byToken) {
      leaver = std::thread([&] {
        std::this_thread::sleep_for(300ms);
        client.request_stop();
      });
    }
    auto t0 = Clock::now();
    proxyTo(up, "/llm")(r, w);
    EXPECT_LT(Clock::now() - t0, 2s) << byToken;
    // The thread holds a reference to the stop source, and destroying a thread that is still
    // joinable would terminate the program.
    if (leaver.joinable())
      leaver.join();
    // The upstream notices the closed connection on its own thread, in its short polls between
    // pieces, so the count may rise only after the handler has returned.
    auto end = Clock::now() + 3s;
    while (up.abandoned() == 0 && Clock::now() < end)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(up.abandoned(), 1) << "upstream still sending; byToken=" << byToken;
  }
}

}  // namespace
}  // namespace stash
