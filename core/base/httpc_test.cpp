#include "core/base/httpc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "core/base/http_testing.h"
#include "core/base/httpc_test_server.h"
#include "core/base/strf.h"
#include "core/testkit/testkit.h"

namespace stash::httpc {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testserver::Conn;
using testserver::RawServer;
using testserver::Seen;

// "HTTP/1.1 <status>" with a Content-Length, the extra header lines
// ("Name: value\r\n" each) and the body.
std::string reply(std::string_view status, std::string_view body, std::string_view extra = {}) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

// Answers every request on the connection with "<method> <target>".
void echo(Conn& c) {
  Seen r;
  while (c.readRequest(r)) {
    if (!c.send(reply("200 OK", r.method + " " + r.target)))
      return;
  }
}

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST(Httpc, SendsHeadersAndKeepsResponseHeaders) {
  RawServer srv([](Conn& c) {
    Seen r;
    while (c.readRequest(r)) {
      // Content-Encoding must not make the client decode: bytes pass as sent.
      c.send(reply("200 OK", "not really gzip",
                   "X-Multi: a\r\nContent-Encoding: gzip\r\nx-multi: b\r\nX-Empty:\r\n"));
    }
  });
  Client client;
  Request req = get(srv.url("/h?q=1"));
  req.headers.add("X-Test", "one");
  auto w = client.fetch(req);
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(w->body, "not really gzip");
  EXPECT_EQ(w->headers.values("X-MULTI"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(w->headers.get("content-encoding"), "gzip");
  EXPECT_TRUE(w->headers.has("x-empty"));
  std::vector<std::string> names;
  for (const auto& h : w->headers.all()) {
    names.push_back(h.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "X-Multi", "Content-Encoding",
                                             "x-multi", "X-Empty"}));

  Request own = get(srv.url("/own"));
  own.headers.set("User-Agent", "probe/1");
  ASSERT_TRUE(client.fetch(own));

  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/h?q=1");
  EXPECT_EQ(seen[0].header("x-test"), "one");
  EXPECT_EQ(seen[0].header("user-agent"), userAgent());
  EXPECT_EQ(userAgent(), "fern-kit/0.1 (+" + std::string(kHomePage) + ")");
  EXPECT_EQ(seen[0].count("accept-encoding"), 0);
  EXPECT_EQ(seen[1].count("user-agent"), 1);
  EXPECT_EQ(seen[1].header("user-agent"), "probe/1");
}

TEST(Httpc, StatusLines) {
  struct Case {
    const char* head;  // everything before the final head's headers
    int status;
    const char* reason;
    const char* line;
  };
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found", 404, "Not Found", "404 Not Found"},
      {"HTTP/1.1 200 ", 200, "OK", "200 OK"},  // no phrase: the standard one
      {"HTTP/1.1 429 Slow Down", 429, "Slow Down", "429 Slow Down"},
      {"HTTP/1.0 503 Service Unavailable", 503, "Service Unavailable", "503 Service Unavailable"},
      {"HTTP/1.1 599 ", 599, "", "599"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created", 201, "Created", "201 Created"},
  };
  RawServer srv([&](Conn& c) {
    Seen r;
    while (c.readRequest(r)) {
      const Case& k = cases[std::stoi(r.target.substr(1))];
      c.send(std::string(k.head) + "\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  Client client;
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto w = client.fetch(get(srv.url("/" + std::to_string(i))));
    ASSERT_TRUE(w) << cases[i].head << ": " << w.error().message;
    EXPECT_EQ(w->status, cases[i].status) << cases[i].head;
    EXPECT_EQ(w->reason, cases[i].reason) << cases[i].head;
    EXPECT_EQ(w->statusLine(), cases[i].line) << cases[i].head;
    EXPECT_EQ(w->body, "ok") << cases[i].head;
  }
}

TEST(Httpc, MethodsAndBodies) {
  struct Case {
    std::string method, body;
    const char* contentLength;  // as the server saw it; "" for none
  };
  const Case cases[] = {
      {"POST", "a=1&b=2", "7"},
      {"POST", "", "0"},
      {"PUT", "data", "4"},
      {"PATCH", "x", "1"},
      {"DELETE", "", ""},
      {"PROPFIND", "<q/>", "4"},
      {"GET", "q", "1"},
      {"POST", std::string(3 << 20, 'z'), "3145728"},  // past curl's 100-continue threshold
  };
  RawServer srv(echo);
  Client client;
  for (const auto& c : cases) {
    Request req = get(srv.url("/m"));
    req.method = c.method;
    req.body = c.body;
    auto w = client.fetch(req);
    ASSERT_TRUE(w) << c.method << ": " << w.error().message;
    EXPECT_EQ(w->body, c.method + " /m");
    auto seen = srv.seen();
    ASSERT_FALSE(seen.empty());
    const Seen& s = seen.back();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.body.size(), c.body.size()) << c.method;
    EXPECT_TRUE(s.body == c.body) << c.method;
    EXPECT_EQ(s.header("content-length"), c.contentLength) << c.method;
    // Nothing the caller did not ask for: no form type, no 100-continue.
    EXPECT_EQ(s.count("content-type"), 0) << c.method;
    EXPECT_EQ(s.count("expect"), 0) << c.method;
  }

  Request typed = get(srv.url("/t"));
  typed.method = "POST";
  typed.body = "{}";
  typed.headers.set("Content-Type", "application/json");
  ASSERT_TRUE(client.fetch(typed));
  EXPECT_EQ(srv.seen().back().header("content-type"), "application/json");
}

// A body pulled piece by piece goes chunked, or with its length when known;
// a failing source ends the exchange with its error.
TEST(Httpc, StreamedRequestBodies) {
  http::testing::TestServer srv([](http::Request& r, http::ResponseWriter& w) {
    auto body = r.readBody(16 << 20);
    size_t sum = 0;
    if (body) {
      for (unsigned char ch : *body)
        sum += ch;
    }
    http::writeText(w, 200,
                    strf("%s te=%s cl=%s n=%zu sum=%zu", r.method.c_str(),
                         r.header("Transfer-Encoding").c_str(), r.header("Content-Length").c_str(),
                         body ? body->size() : 0, sum));
  });
  ASSERT_TRUE(srv.ok());
  const std::string data = [] {
    std::string d(3 << 20, '\0');
    for (size_t i = 0; i < d.size(); i++)
      d[i] = static_cast<char>(i * 7);
    return d;
  }();
  size_t want = 0;
  for (unsigned char ch : data)
    want += ch;
  Client client;
  for (bool sized : {false, true}) {
    for (const char* method : {"POST", "PUT"}) {
      size_t pos = 0;
      Request req = get("http://127.0.0.1:" + std::to_string(srv.port()) + "/b");
      req.method = method;
      req.bodySource = [&](char* buf, size_t n) -> Result<size_t> {
        size_t k = std::min({n, data.size() - pos, size_t{10000}});
        std::memcpy(buf, data.data() + pos, k);
        pos += k;
        return k;
      };
      if (sized)
        req.bodyLength = static_cast<long long>(data.size());
      auto w = client.fetch(req);
      ASSERT_TRUE(w) << w.error().message;
      EXPECT_EQ(w->body, strf("%s te=%s cl=%s n=%zu sum=%zu", method, sized ? "" : "chunked",
                              sized ? "3145728" : "", data.size(), want));
    }
  }
  Request bad = get("http://127.0.0.1:" + std::to_string(srv.port()) + "/b");
  bad.method = "POST";
  int calls = 0;
  bad.bodySource = [&](char* buf, size_t n) -> Result<size_t> {
    if (++calls > 2)
      return fail(ErrorKind::network, "client went away");
    std::memset(buf, 'x', std::min<size_t>(n, 100));
    return std::min<size_t>(n, 100);
  };
  auto w = client.open(bad);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, ErrorKind::network);
  EXPECT_NE(w.error().message.find("request body: client went away"), std::string::npos)
      << w.error().message;
}

TEST(Httpc, HeadReadsNoBody) {
  RawServer srv([](Conn& c) {
    Seen r;
    while (c.readRequest(r)) {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    }
  });
  Client client;
  Request req = get(srv.url("/x"));
  req.method = "HEAD";
  for (int i = 0; i < 2; ++i) {  // the second rides the same connection
    auto w = client.fetch(req);
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(w->headers.get("Content-Length"), "5");
    EXPECT_EQ(w->body, "");
  }
  EXPECT_EQ(srv.seen().front().method, "HEAD");
  EXPECT_EQ(srv.accepted(), 1);
}

TEST(Httpc, RangeRequest) {
  const std::string content = "0123456789abcdefghij";
  RawServer srv([&](Conn& c) {
    Seen r;
    while (c.readRequest(r)) {
      if (r.header("range") == "bytes=10-") {
        c.send(
            reply("206 Partial Content", content.substr(10), "Content-Range: bytes 10-19/20\r\n"));
      } else {
        c.send(reply("200 OK", content));
      }
    }
  });
  Client client;
  Request req = get(srv.url("/f"));
  req.headers.set("Range", "bytes=10-");
  auto w = client.fetch(req);
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(w->statusLine(), "206 Partial Content");
  EXPECT_EQ(w->headers.get("Content-Range"), "bytes 10-19/20");
  EXPECT_EQ(w->body, "abcdefghij");
}

TEST(Httpc, Redirects) {
  std::atomic<int> loops{0}, port{0};
  RawServer srv([&](Conn& c) {
    Seen r;
    while (c.readRequest(r)) {
      const std::string end = "http://127.0.0.1:" + std::to_string(port.load()) + "/end";
      if (r.target == "/start") {
        c.send(reply("302 Found", "moved", "Location: /mid\r\nX-Hop: start\r\n"));
      } else if (r.target == "/mid") {
        c.send(reply("301 Moved Permanently", "", "Location: " + end + "\r\nX-Hop: mid\r\n"));
      } else if (r.target == "/end") {
        c.send(reply("200 OK", "final", "X-Final: yes\r\n"));
      } else if (r.target == "/loop") {
        ++loops;
        c.send(reply("302 Found", "", "Location: /loop\r\n"));
      } else {
        c.send(reply("304 Not Modified", ""));
      }
    }
  });
  port = srv.port();
  Client client;

  auto w = client.fetch(get(srv.url("/start")));
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(w->status, 200);
  EXPECT_EQ(w->body, "final");
  EXPECT_EQ(w->headers.get("X-Final"), "yes");
  EXPECT_FALSE(w->headers.has("X-Hop"));  // only the last response's head
  auto r = client.open(get(srv.url("/start")));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->effectiveUrl, srv.url("/end"));
  r->reset();

  Request manual = get(srv.url("/start"));
  manual.followRedirects = false;
  w = client.fetch(manual);
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(w->statusLine(), "302 Found");
  EXPECT_EQ(w->headers.get("Location"), "/mid");
  EXPECT_EQ(w->body, "moved");

  // A 3xx without a Location is an answer, not a hop.
  w = client.fetch(get(srv.url("/cached")));
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(w->status, 304);

  w = client.fetch(get(srv.url("/loop")));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, ErrorKind::network) << w.error().message;
  EXPECT_TRUE(startsWith(w.error().message, "GET " + srv.url("/loop") + ": ")) << w.error().message;
  EXPECT_EQ(loops.load(), 11);  // the first request and ten hops
}

TEST(Httpc, HeadArrivesBeforeBody) {
  std::promise<void> release;
  auto released = release.get_future().share();
  RawServer srv([released](Conn& c) {
    Seen r;
    if (!c.readRequest(r))
      return;
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Stream: 1\r\n\r\n5\r\nhello\r\n");
    if (released.wait_for(5s) != std::future_status::ready)
      return;
    c.send("6\r\n world\r\n0\r\n\r\n");
  });
  Client client;
  auto r = client.open(get(srv.url("/events")));
  ASSERT_TRUE(r) << r.error().message;
  auto& resp = **r;
  EXPECT_EQ(resp.headers.get("X-Stream"), "1");
  char buf[64];
  auto n = resp.read(buf, sizeof buf);  // the first piece, without the rest
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(std::string(buf, *n), "hello");
  release.set_value();
  auto rest = resp.readAll();
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(*rest, " world");
}

TEST(Httpc, SlowReaderBoundsBuffer) {
  constexpr size_t kTotal = 50u << 20;
  constexpr size_t kPiece = 64 * 1024;
  std::string pattern(kPiece + 251, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) {
    pattern[i] = static_cast<char>(i % 251);
  }
  std::atomic<size_t> sent{0};
  RawServer srv([&](Conn& c) {
    Seen r;
    if (!c.readRequest(r))
      return;
    int small = 64 * 1024;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n")) {
      return;
    }
    for (size_t off = 0; off < kTotal; off += kPiece) {
      if (!c.send(std::string_view(pattern).substr(off % 251, std::min(kPiece, kTotal - off)))) {
        return;
      }
      sent += std::min(kPiece, kTotal - off);
    }
  });
  Client client;
  auto r = client.open(get(srv.url("/big")));
  ASSERT_TRUE(r) << r.error().message;
  auto& resp = **r;

  size_t got = 0;
  bool intact = true;
  std::string buf(256 * 1024, '\0');
  auto pull = [&](size_t limit, size_t piece) {
    while (got < limit) {
      auto n = resp.read(buf.data(), piece);
      if (!n || *n == 0)
        return n ? Status{} : Status(std::unexpected(n.error()));
      for (size_t i = 0; i < *n; ++i) {
        intact &= buf[i] == static_cast<char>((got + i) % 251);
      }
      got += *n;
    }
    return Status{};
  };
  ASSERT_TRUE(pull(1u << 20, 4096));
  std::this_thread::sleep_for(300ms);  // a stalled reader holds the sender back
  EXPECT_LT(sent.load(), kTotal / 2);
  ASSERT_TRUE(pull(SIZE_MAX, buf.size()));
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(intact);
  EXPECT_GT(resp.bufferedPeak(), 0u);
  EXPECT_LE(resp.bufferedPeak(), kBodyBuffer + 64 * 1024);
}

// Where an exchange is when its stop token fires or its deadline passes.
enum class Phase { before, head, body };

// A server that stalls in the given phase until it is stopped.
void stallIn(Phase phase, Conn& c) {
  Seen r;
  if (!c.readRequest(r))
    return;
  if (phase == Phase::body)
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part");
  c.waitStop(60s);
}

// Opens the request and reads its body; the error that ended the exchange.
Error openAndRead(Client& client, const Request& req) {
  auto r = client.open(req);
  if (!r)
    return r.error();
  auto body = (*r)->readAll();
  if (!body)
    return body.error();
  return Error{ErrorKind::other, "no error"};
}

TEST(Httpc, CancelFromAnotherThread) {
  for (Phase phase : {Phase::before, Phase::head, Phase::body}) {
    SCOPED_TRACE(static_cast<int>(phase));
    RawServer srv([phase](Conn& c) { stallIn(phase, c); });
    Client client;
    std::stop_source stop;
    Request req = get(srv.url("/stall"));
    req.stop = stop.get_token();
    Clock::time_point stoppedAt;
    std::thread canceller;
    if (phase == Phase::before) {
      stop.request_stop();
      stoppedAt = Clock::now();
    } else {
      canceller = std::thread([&] {
        // Past curl's own 200 ms connect timer, which would wake a wait anyway.
        std::this_thread::sleep_for(350ms);
        stoppedAt = Clock::now();
        stop.request_stop();
      });
    }
    Error err = openAndRead(client, req);
    auto endedAt = Clock::now();
    if (canceller.joinable())
      canceller.join();
    EXPECT_EQ(err.kind, ErrorKind::canceled) << err.message;
    EXPECT_EQ(err.message, "GET " + srv.url("/stall") + ": context canceled");
    EXPECT_LT(endedAt - stoppedAt, 500ms);
    if (phase == Phase::before) {
      EXPECT_EQ(srv.accepted(), 0);
    }
  }
}

TEST(Httpc, CancelEndsFastStream) {
  // A body that never stops arriving: a cancelled reader must not be kept
  // busy by bytes that are always buffered.
  RawServer srv([](Conn& c) {
    Seen r;
    if (!c.readRequest(r))
      return;
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string chunk = "1000\r\n" + std::string(4096, 'x') + "\r\n";
    while (c.send(chunk)) {
    }
  });
  Client client;
  std::stop_source stop;
  Request req = get(srv.url("/firehose"));
  req.stop = stop.get_token();
  req.deadline = Clock::now() + 10s;  // a bound should the cancel be missed
  auto r = client.open(req);
  ASSERT_TRUE(r) << r.error().message;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto body = (*r)->readAll();
  canceller.join();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, ErrorKind::canceled);
}

TEST(Httpc, Deadline) {
  for (Phase phase : {Phase::before, Phase::head, Phase::body}) {
    SCOPED_TRACE(static_cast<int>(phase));
    RawServer srv([phase](Conn& c) { stallIn(phase, c); });
    Client client;
    Request req = get(srv.url("/slow"));
    auto deadline = Clock::now() + (phase == Phase::before ? -1ms : 300ms);
    req.deadline = deadline;
    Error err = openAndRead(client, req);
    EXPECT_EQ(err.kind, ErrorKind::timeout) << err.message;
    EXPECT_EQ(err.message, "GET " + srv.url("/slow") + ": context deadline exceeded");
    EXPECT_LT(Clock::now() - deadline, 500ms);
  }
}

TEST(Httpc, TransportFailuresBeforeTheHead) {
  struct Case {
    const char* name;
    std::function<void(Conn&)> serve;  // empty: nothing listens
    const char* says;                  // part of the cause
  };
  const Case cases[] = {
      {"refused", {}, "(connection refused)"},
      {"empty reply",
       [](Conn& c) {
         Seen r;
         c.readRequest(r);
       },
       "Empty reply from server"},
      {"cut inside the head",
       [](Conn& c) {
         Seen r;
         if (c.readRequest(r))
           c.send("HTTP/1.1 200 OK\r\nContent-Le");
       },
       "before the response head was complete"},
      {"cut after the status line",
       [](Conn& c) {
         Seen r;
         if (c.readRequest(r))
           c.send("HTTP/1.1 200 OK\r\n");
       },
       "before the response head was complete"},
  };
  for (const auto& c : cases) {
    std::optional<RawServer> srv;
    std::string base = "http://user:s3cret@127.0.0.1:" + std::to_string(testkit::freePort());
    if (c.serve) {
      srv.emplace(c.serve);
      base = "http://user:s3cret@127.0.0.1:" + std::to_string(srv->port());
    }
    Client client;
    auto r = client.open(get(base + "/x"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::network) << c.name << ": " << r.error().message;
    const std::string& m = r.error().message;
    EXPECT_TRUE(startsWith(m, "GET http://user:xxxxx@127.0.0.1:")) << m;
    EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
    EXPECT_NE(m.find(c.says), std::string::npos) << m;
  }
}

TEST(Httpc, ConnectTimeout) {
  // A listener whose accept queue is full drops new handshakes, so a
  // connection attempt hangs until its limit.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  Client client;
  Request req = get("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
  req.connectTimeout = 300ms;
  auto started = Clock::now();
  auto r = client.open(req);
  auto took = Clock::now() - started;
  for (int fd : fillers) {
    ::close(fd);
  }
  ::close(lfd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::timeout) << r.error().message;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

TEST(Httpc, TruncatedBodiesAreReadErrors) {
  struct Case {
    const char* name;
    std::string response;  // sent whole, then the connection is closed
    const char* body;      // what arrives before the end or the error
    bool fails;
  };
  const Case cases[] = {
      {"short of Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this",
       "only this", true},
      {"chunked without its last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "hello", true},
      {"chunk cut inside", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nhel", "hel",
       true},
      {"ends at close, no length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it",
       "all of it", false},
      {"exact length", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nwhole", "whol", false},
  };
  for (const auto& c : cases) {
    RawServer srv([&](Conn& conn) {
      Seen r;
      if (conn.readRequest(r))
        conn.send(c.response);
    });
    Client client;
    auto r = client.open(get(srv.url("/f")));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    std::string got;
    std::optional<Error> err;
    char buf[4];
    for (;;) {
      auto n = (*r)->read(buf, sizeof buf);
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0)
        break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, c.body) << c.name;
    EXPECT_EQ(err.has_value(), c.fails) << c.name;
    if (err) {
      EXPECT_EQ(err->kind, ErrorKind::network) << c.name << ": " << err->message;
      EXPECT_TRUE(startsWith(err->message, "GET " + srv.url("/f") + ": ")) << err->message;
      auto again = (*r)->read(buf, sizeof buf);  // the failure stays
      EXPECT_FALSE(again) << c.name;
    }
  }
}

TEST(Httpc, ReusesConnections) {
  RawServer srv([](Conn& c) {
    Seen r;
    while (c.readRequest(r)) {
      if (r.target == "/big") {
        if (!c.send(reply("200 OK", std::string(4 << 20, 'b'))))
          return;
      } else if (!c.send(reply("200 OK", r.target))) {
        return;
      }
    }
  });
  Client client;
  for (const char* path : {"/1", "/2", "/3"}) {
    auto w = client.fetch(get(srv.url(path)));
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(w->body, path);
  }
  EXPECT_EQ(srv.accepted(), 1);

  // A body left unread ends its connection; the next exchange gets its own
  // answer, not the leftovers.
  {
    auto r = client.open(get(srv.url("/big")));
    ASSERT_TRUE(r) << r.error().message;
    char buf[16];
    ASSERT_TRUE((*r)->read(buf, sizeof buf));
  }
  for (const char* path : {"/4", "/5"}) {
    auto w = client.fetch(get(srv.url(path)));
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(w->body, path);
  }
  EXPECT_EQ(srv.accepted(), 2);
}

TEST(Httpc, ConcurrentRequests) {
  RawServer srv(echo);
  Client client;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string path = "/t" + std::to_string(t) + "-" + std::to_string(i);
        auto w = client.fetch(get(srv.url(path)));
        if (w && w->body == "GET " + path)
          ++good;
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(good.load(), 80);
  EXPECT_LE(srv.accepted(), 16);  // pooled connections, not one per request
}

TEST(Httpc, RefusesBadRequests) {
  RawServer srv(echo);
  struct Case {
    const char* what;
    std::string url, method, header, value;
  };
  const std::string ok = srv.url("/x");
  const Case cases[] = {
      {"file scheme", "file:///etc/passwd", "GET", "", ""},
      {"ftp scheme", "ftp://127.0.0.1/x", "GET", "", ""},
      {"no scheme", "127.0.0.1/x", "GET", "", ""},
      {"not a url", "http://exa mple.com/", "GET", "", ""},
      {"method with a request line", ok, "GET /y HTTP/1.1\r\nX:", "", ""},
      {"header value with a line break", ok, "GET", "X-A", "1\r\nX-Injected: 2"},
      {"header name with a blank", ok, "GET", "X A", "1"},
  };
  Client client;
  for (const auto& c : cases) {
    Request req = get(c.url);
    req.method = c.method;
    if (!c.header.empty())
      req.headers.add(c.header, c.value);
    auto r = client.open(req);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, ErrorKind::badInput) << c.what << ": " << r.error().message;
  }
  EXPECT_EQ(srv.accepted(), 0);
}

TEST(Httpc, LoopbackSkipsEnvironmentProxy) {
  RawServer srv(echo);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(testkit::freePort());
  ::setenv("http_proxy", proxy.c_str(), 1);
  Client client;
  auto w = client.fetch(get(srv.url("/p")));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(w->body, "GET /p");
}

TEST(Httpc, FetchCapsTheBody) {
  RawServer srv(echo);  // "GET /cap" is 8 bytes
  Client client;
  auto w = client.fetch(get(srv.url("/cap")), 7);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, ErrorKind::badInput);
  EXPECT_EQ(w.error().message, "response body too large");
  w = client.fetch(get(srv.url("/cap")), 8);
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(w->body, "GET /cap");
}

}  // namespace
}  // namespace stash::httpc
