/*
 * Runs the HTTP server over loopback sockets: a test starts it with a handler lambda, sends it raw
 * request bytes, and checks the answer and often what becomes of the connection afterwards.
 * Handler and test body run on different threads, so what they share goes through a Signal, an
 * atomic counter or a promise, declared before the server so that it is destroyed after it. The
 * timing tests set short limits in ServerOptions and check elapsed time between a lower bound just
 * under the limit and a loose upper one. Listen errors and IPv6 use Server directly instead of the
 * TestServer wrapper.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/base/http.h"
#include "core/base/http_testing.h"
#include "core/testkit/testkit.h"

namespace stash::http {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::Client;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

// A one-shot signal between a handler and the test.
class Signal {
 public:
  // Notifies while still holding the lock: a waiter needs mu_ to return, so it cannot wake up and
  // destroy the Signal while notify_all is still using cv_.
  void notify() {
    std::lock_guard l(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // False means the limit passed without a notify. The predicate covers spurious wakeups and a
  // notify that came before the wait began.
  bool wait(std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return set_; });
  }
  // Waits until notified or the token fires; true when the token fired.
  bool waitOrStop(std::stop_token t, std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    // The token overload wakes on a stop request without a notify. Its result reflects set_, not
    // the token, so it is dropped and the token is asked directly; a timeout or a plain notify
    // therefore gives false unless a stop was requested too.
    cv_.wait_for(l, t, limit, [&] { return set_; });
    return t.stop_requested();
  }

 private:
  std::mutex mu_;
  // The _any variant is required: std::condition_variable has no wait that takes a stop_token.
  std::condition_variable_any cv_;
  // Guarded by mu_ and never reset, so a Signal serves for one event only.
  bool set_ = false;
};

// Uses the steady clock, so a change of the system time cannot upset the timing bounds.
double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer srv([](Request& r, ResponseWriter& w) {
    writeText(w, 200, r.method + " " + r.path + "?" + r.rawQuery + " from " + r.peer);
  });
  ASSERT_TRUE(srv.ok());
  Client c(srv.port());
  // The handler echoes the peer address. Seeing this client's own port in both answers proves that
  // they came over the same connection.
  const std::string peer = "127.0.0.1:" + std::to_string(c.localPort());
  // The second request is sent before the first answer is read (pipelined).
  ASSERT_TRUE(c.send(testing::get("/one?a=1") + testing::get("/two")));
  auto a = c.readResponse();
  auto b = c.readResponse();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "GET /one?a=1 from " + peer);
  EXPECT_EQ(b->body, "GET /two? from " + peer);
  // HTTP/1.1 connections persist by default, so a kept connection carries no Connection header;
  // only the last request, which asks for close, gets one back.
  EXPECT_EQ(a->header("connection"), "");
  ASSERT_TRUE(c.send(testing::get("/three", "Connection: close\r\n")));
  auto d = c.readResponse();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->header("connection"), "close");
  EXPECT_TRUE(c.closedByServer());
}

// Framing depends on what is known when the head goes out. A handler that finishes before anything
// is sent gets a Content-Length, an early flush on HTTP/1.1 gives chunks, and a 204 has neither.
// HEAD keeps the headers of a short answer but drops the body.
TEST(Server, ResponseFraming) {
  TestServer srv([](Request& r, ResponseWriter& w) {
    if (r.path == "/empty")
      return;
    if (r.path == "/small") {
      w.write("small body");  // no length given, finished before anything went out
      return;
    }
    if (r.path == "/stream") {
      w.headers().set("Content-Type", "text/event-stream");
      w.writeHead(200);
      w.write("data: 1\n\n");
      // Sends the head while the total length is still unknown, which is what rules out a
      // Content-Length for this path.
      w.flush();
      w.write("data: 2\n\n");
      return;
    }
    if (r.path == "/nocontent") {
      w.writeHead(204);
      w.write("dropped");
      return;
    }
    if (r.path == "/inject") {
      // The CR and the LF each turn into a space, so the value arrives as one line with two spaces
      // after the "a". The name with a space in it, set below, is not sent at all.
      w.headers().set("X-Evil", "a\r\nSet-Cookie: pwned=1");
      w.headers().set("Bad Name", "x");
    }
    writeText(w, 200, "text");
  });
  ASSERT_TRUE(srv.ok());

  struct Case {
    std::string request;
    // Passed to readResponse so the client does not wait for a body: the HEAD answer for /small
    // announces 10 bytes that never follow.
    bool head;
    int status;
    const char* contentLength;  // nullptr: absent
    bool chunked;
    const char* body;
  };
  const Case cases[] = {
      {testing::get("/empty"), false, 200, "0", false, ""},
      {testing::get("/small"), false, 200, "10", false, "small body"},
      {testing::get("/stream"), false, 200, nullptr, true, "data: 1\n\ndata: 2\n\n"},
      {testing::get("/small", "", "HEAD"), true, 200, "10", false, ""},
      {testing::get("/stream", "", "HEAD"), true, 200, nullptr, false, ""},
      {testing::get("/nocontent"), false, 204, nullptr, false, ""},
  };
  for (const auto& c : cases) {
    Client cl(srv.port());
    cl.send(c.request);
    auto r = cl.readResponse(c.head);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
    if (c.contentLength) {
      EXPECT_EQ(r->header("content-length"), c.contentLength) << c.request;
    } else {
      EXPECT_EQ(r->header("content-length"), "") << c.request;
    }
    EXPECT_EQ(r->chunked, c.chunked) << c.request;
    EXPECT_EQ(r->body, c.body) << c.request;
    EXPECT_FALSE(r->header("date").empty());
    // Nothing follows the response on the connection.
    EXPECT_FALSE(cl.readUntil("HTTP/", 100ms)) << c.request;
  }

  // HTTP/1.0: no chunks; the end of the body is the end of the connection.
  Client old(srv.port());
  // The same handler as in the chunked case, so only the request's version makes the difference.
  old.send("GET /stream HTTP/1.0\r\n\r\n");
  auto r = old.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, "HTTP/1.0");
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->body, "data: 1\n\ndata: 2\n\n");

  // Header values cannot split the response.
  Client inj(srv.port());
  inj.send(testing::get("/inject"));
  r = inj.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("set-cookie"), "");
  EXPECT_EQ(r->header("x-evil"), "a  Set-Cookie: pwned=1");
  EXPECT_EQ(r->header("bad name"), "");
}

// The handler stops between two events until the test has read the first. A server that held back
// flushed data would leave the client waiting and fail the first readUntil.
TEST(Server, EventsArriveOneByOne) {
  Signal firstRead, done;
  TestServer srv([&](Request&, ResponseWriter& w) {
    w.headers().set("Content-Type", "text/event-stream");
    w.writeHead(200);
    w.write("event: one\n\n");
    w.flush();
    // Waits up to 5 s, longer than the client's 2 s read, so a buffered first event cannot slip
    // out in time by this wait running out.
    firstRead.wait();
    w.write("event: two\n\n");
    w.flush();
    done.notify();
  });
  ASSERT_TRUE(srv.ok());
  Client c(srv.port());
  c.send(testing::get("/events"));
  ASSERT_TRUE(c.readUntil("event: one\n\n", 2s));
  EXPECT_EQ(c.buffered().find("event: two"), std::string::npos);
  firstRead.notify();
  ASSERT_TRUE(c.readUntil("event: two\n\n", 2s));
  // The zero-length chunk that ends the body goes out once the handler has returned.
  EXPECT_TRUE(c.readUntil("0\r\n\r\n", 2s));
  EXPECT_TRUE(done.wait());
}

TEST(Server, HeaderTimeoutIsForTheWholeHeader) {
  ServerOptions o;
  o.headerTimeout = 300ms;
  std::atomic<int> handled{0};
  TestServer srv([&](Request&, ResponseWriter&) { handled++; }, o);
  ASSERT_TRUE(srv.ok());

  // A byte every 50 ms keeps every single read short, yet the header is late.
  Client slow(srv.port());
  auto start = Clock::now();
  // More than 60 bytes at 50 ms each take over 3 s to send, far past the 300 ms limit.
  const std::string req =
      testing::get("/slow", "X-Padding: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n");
  bool closed = false;
  for (char ch : req) {
    if (!slow.send(std::string(1, ch))) {
      closed = true;
      break;
    }
    // Doubles as the pause between bytes: it waits up to 50 ms for the close.
    if (slow.closedByServer(50ms)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed || slow.closedByServer(1s));
  double took = secondsSince(start);
  EXPECT_GE(took, 0.25);
  // Well below the 3 s that the full header would need, so a timeout restarted by each byte would
  // fail here.
  EXPECT_LT(took, 1.5);
  // rfind with position 0 matches only at the start, which makes this a prefix test.
  EXPECT_EQ(slow.buffered().rfind("HTTP/1.1 408", 0), 0u) << slow.buffered();
  EXPECT_EQ(handled.load(), 0);

  // A connection that sends nothing is dropped as well.
  Client silent(srv.port());
  EXPECT_TRUE(silent.closedByServer(2s));

  // A header in time is served, however slow its body.
  Client ok(srv.port());
  ok.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\n");
  // Longer than the 300 ms header timeout, which must no longer count once the blank line has
  // arrived.
  std::this_thread::sleep_for(400ms);
  ok.send("body");
  auto r = ok.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(Server, MalformedRequests) {
  ServerOptions o;
  // 8192 bytes: the 10 KiB X-Big header below exceeds it and gets 431.
  o.maxHeaderBytes = 8 << 10;
  std::atomic<int> handled{0};
  TestServer srv(
      [&](Request&, ResponseWriter& w) {
        handled++;
        writeText(w, 200, "ok");
      },
      o);
  ASSERT_TRUE(srv.ok());
  struct Case {
    std::string bytes;
    int status;
  };
  // The entries with a NUL byte need the s suffix. A plain literal would be cut at the \0 and
  // reach the server as an unfinished header instead of a malformed one.
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n", 400},
      {"GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n"s, 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n"s, 400},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET example.com:80 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(10 << 10, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    Client cl(srv.port());
    cl.send(c.bytes);
    auto r = cl.readResponse();
    ASSERT_TRUE(r) << c.bytes.substr(0, 60);
    EXPECT_EQ(r->status, c.status) << c.bytes.substr(0, 60);
    // After a malformed request the start of the next one cannot be relied on, so the connection
    // is not reused.
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(cl.closedByServer(2s));
  }
  // Has to come before the odd requests below, which do reach this handler and raise the count.
  EXPECT_EQ(handled.load(), 0);

  // One header line past what a field can hold, well within the header limit.
  {
    // A separate server with default options: the 8 KiB limit above would refuse 70000 bytes by
    // itself and hide the limit on a single field.
    TestServer plain([](Request&, ResponseWriter& w) { writeText(w, 200, "ok"); });
    Client cl(plain.port());
    cl.send(testing::get("/", "X-Long: " + std::string(70000, 'a') + "\r\n"));
    auto r = cl.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
  }

  // Odd but well-formed input reaches the handler and the server lives on.
  const std::string odd[] = {
      "GET /" + std::string(6000, 'x') + " HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: " + std::string(4000, '[') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: \xff\xfe:99999999999999999999\r\n\r\n",
      "GET http://other.example/abs?q=1 HTTP/1.1\r\nHost: x\r\n\r\n",
      "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.0\r\n\r\n",
  };
  // The 6000-byte path and the 4000-byte host both fit in the 8192-byte header limit, so they must
  // get 200 and not 431.
  for (const auto& bytes : odd) {
    Client cl(srv.port());
    cl.send(bytes);
    auto r = cl.readResponse();
    ASSERT_TRUE(r) << bytes.substr(0, 60);
    EXPECT_EQ(r->status, 200) << bytes.substr(0, 60);
  }
}

TEST(Server, RequestBodies) {
  TestServer srv([](Request& r, ResponseWriter& w) {
    if (r.path == "/ignore") {
      writeText(w, 200, "ignored");
      return;
    }
    // The limit is inclusive: 10 bytes pass and 11 fail. For chunked bodies the decoded data
    // counts: 3 + 2 gives the five bytes "abcde", with the chunk extension ignored, while 6 + 6
    // makes 12 and is refused.
    auto body = r.readBody(10);
    if (!body) {
      writeText(w, 413, body.error().message);
      return;
    }
    writeText(w, 200, "got " + *body);
  });
  ASSERT_TRUE(srv.ok());
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789", 200,
       "got 0123456789"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n0123456789X", 413,
       "http: request body too large"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n",
       200, "got abcde"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n",
       413, "http: request body too large"},
      {"GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", 200, "got "},
  };
  for (const auto& c : cases) {
    Client cl(srv.port());
    cl.send(c.request);
    auto r = cl.readResponse();
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
    EXPECT_EQ(r->body, c.body) << c.request;
  }

  // A small body the handler left unread is skipped and the connection reused.
  Client reuse(srv.port());
  // Both requests go out together, so the server must skip exactly the five bytes of "hello".
  // Otherwise the next request line would begin with leftover body.
  reuse.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" +
             testing::get("/echo"));
  auto a = reuse.readResponse();
  auto b = reuse.readResponse();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "ignored");
  EXPECT_EQ(b->body, "got ");

  // A large unread body is not waited for: the answer says close.
  Client big(srv.port());
  // Announces 100000000 bytes but sends 1000. Skipping the rest to reuse the connection would mean
  // waiting for data that never comes.
  big.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" +
           std::string(1000, 'x'));
  auto c = big.readResponse();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->body, "ignored");
  EXPECT_EQ(c->header("connection"), "close");
}

// A body that stops arriving ends the read after the body timeout, and the
// connection closes; one that keeps arriving, however slowly, is read whole.
TEST(Server, StalledBodyTimesOut) {
  ServerOptions o;
  o.bodyTimeout = 300ms;
  TestServer srv(
      [](Request& r, ResponseWriter& w) {
        auto body = r.readBody(1 << 20);
        // The 400 is this handler's own choice; the server's part is to make readBody fail with a
        // message the test can compare.
        writeText(w, body ? 200 : 400, body ? "got " + *body : body.error().message);
      },
      o);
  ASSERT_TRUE(srv.ok());
  Client stalled(srv.port());
  auto t0 = Clock::now();
  // Sends 4 of the 10 announced bytes, so readBody has begun to receive data when the stall sets
  // in.
  stalled.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123");
  auto r = stalled.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "http: request body: no data for 300ms");
  EXPECT_GE(secondsSince(t0), 0.25);
  EXPECT_TRUE(stalled.closedByServer());

  Client slow(srv.port());
  slow.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n");
  for (char c : std::string("abcdef")) {
    std::this_thread::sleep_for(120ms);  // 720 ms in all, each gap under the timeout
    slow.send(std::string(1, c));
  }
  r = slow.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got abcdef");
}

// Past the cap a connection is answered 503 at once and closed; the held
// ones are served as usual, and room comes back when they go.
TEST(Server, ConnectionCap) {
  ServerOptions o;
  o.maxConnections = 3;
  // Reading the body keeps a handler, and with it the connection, busy until the client sends its
  // two bytes. That is how the test fills the cap.
  TestServer srv(
      [](Request& r, ResponseWriter& w) {
        auto body = r.readBody(1 << 20);
        writeText(w, 200, body ? *body : "");
      },
      o);
  ASSERT_TRUE(srv.ok());
  // Keeps the connections open until clear(); a Client local to the loop would be gone after its
  // own iteration and free its place.
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; i++) {
    held.push_back(std::make_unique<Client>(srv.port()));
    held.back()->send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n");
  }
  std::this_thread::sleep_for(200ms);  // all three accepted and waiting for bodies
  {
    Client extra(srv.port());
    extra.send(testing::get("/"));
    auto r = extra.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_TRUE(extra.closedByServer());
  }
  held[0]->send("ok");
  auto r = held[0]->readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  held.clear();
  bool served = false;
  // The server notices the closed connections in its own time, so a 503 may still come at first.
  // Retries up to 50 times with 20 ms pauses, about a second of waiting.
  for (int i = 0; i < 50 && !served; i++) {
    Client again(srv.port());
    again.send(testing::get("/"));
    auto a = again.readResponse();
    served = a && a->status == 200;
    if (!served)
      std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

// abort() makes the end of an answer a failure the client can see: an
// unterminated chunked body, a body short of its length, or no answer.
TEST(Server, AbortedAnswers) {
  TestServer srv([](Request& r, ResponseWriter& w) {
    if (r.path == "/chunked") {
      w.writeHead(200);
      w.write("part");
      w.flush();
    } else if (r.path == "/sized") {
      // Promises 100 bytes while only 4 are written, so the client can tell from the length that
      // the body is incomplete.
      w.headers().set("Content-Length", "100");
      w.write("part");
      w.flush();
    } else {
      w.write("never sent");
    }
    // What was flushed has already gone to the client; "never sent" was only buffered and is
    // discarded along with its head.
    w.abort();
  });
  ASSERT_TRUE(srv.ok());
  for (const char* path : {"/chunked", "/sized", "/unsent"}) {
    Client c(srv.port());
    c.send(testing::get(path));
    EXPECT_TRUE(c.closedByServer()) << path;
    const std::string got = c.buffered();
    // The terminating chunk would make a cut-off answer look complete.
    EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos) << path << ": " << got;
    if (std::string(path) == "/unsent") {
      EXPECT_EQ(got, "") << path;
    } else {
      EXPECT_NE(got.find("part"), std::string::npos) << path;
    }
  }
}

TEST(Server, ExpectContinue) {
  TestServer srv([](Request& r, ResponseWriter& w) {
    if (r.path == "/refuse") {
      writeText(w, 403, "no");
      return;
    }
    // Asking for the body is what brings out the 100 Continue, so a handler that answers without
    // reading never invites the client to send it.
    auto body = r.readBody(100);
    writeText(w, 200, body ? *body : body.error().message);
  });
  ASSERT_TRUE(srv.ok());

  Client c(srv.port());
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  ASSERT_TRUE(c.readUntil("\r\n\r\n", 2s));
  EXPECT_EQ(c.buffered(), "HTTP/1.1 100 Continue\r\n\r\n");
  // Drops the interim answer so that readResponse starts at the final one.
  c.buffered().clear();
  c.send("hello");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");

  // Refused before reading: no 100, an answer, and the connection closes since
  // the client may still send the body or not.
  Client d(srv.port());
  d.send("POST /refuse HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  r = d.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->header("connection"), "close");
}

TEST(Server, FailingHandler) {
  TestServer srv([](Request& r, ResponseWriter& w) {
    if (r.path == "/late") {
      w.writeHead(200);
      w.write("partial");
      w.flush();
    } else if (r.path == "/buffered") {
      // Head and body are still buffered when the handler throws, so the 201, this header and the
      // text can all be replaced by a clean 500.
      w.headers().set("X-Secret", "should not leak");
      w.writeHead(201);
      w.write("never sent");
    } else if (r.path == "/ok") {
      writeText(w, 200, "fine");
      return;
    }
    // Reached on every path except /ok. "/early" matches no branch and throws with nothing
    // written.
    throw std::runtime_error("boom: secret detail");
  });
  ASSERT_TRUE(srv.ok());

  for (const char* path : {"/early", "/buffered"}) {
    Client c(srv.port());
    c.send(testing::get(path));
    auto r = c.readResponse();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 500) << path;
    // A fixed text: the exception's message must not reach the client.
    EXPECT_EQ(r->body, "{\"error\":\"internal error\"}\n") << path;
    EXPECT_EQ(r->header("x-secret"), "");
  }

  // Failing mid-stream: the chunked body is left unterminated and the
  // connection closed, so the client knows the answer is cut short.
  Client late(srv.port());
  late.send(testing::get("/late"));
  EXPECT_TRUE(late.closedByServer(2s));
  EXPECT_NE(late.buffered().find("partial"), std::string::npos);
  EXPECT_EQ(late.buffered().find("0\r\n\r\n"), std::string::npos);

  // A handler that threw must not take the server down with it.
  Client after(srv.port());
  after.send(testing::get("/ok"));
  auto r = after.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
}

TEST(Server, ClientDisconnectFiresStopToken) {
  Signal headSent, never;
  std::promise<std::pair<bool, bool>> outcome;  // stop fired, a later write failed
  TestServer srv([&](Request& r, ResponseWriter& w) {
    w.writeHead(200);
    w.flush();
    headSent.notify();
    // Nobody notifies this Signal, so only the stop token or the 5 s limit ends the wait.
    bool stopped = never.waitOrStop(r.stop, 5s);
    bool writeFailed = false;
    // The first writes after a disconnect can still succeed, since the kernel just buffers them.
    // Up to 200 writes of 4096 bytes, about 800 KB, give the failure time to show.
    for (int i = 0; i < 200 && !writeFailed; i++) {
      writeFailed = !w.write(std::string(4096, 'x')) || !w.flush();
    }
    outcome.set_value({stopped, writeFailed});
  });
  ASSERT_TRUE(srv.ok());
  auto fut = outcome.get_future();
  {
    // Leaving this block destroys the client, which is the disconnect under test. The head is read
    // first so that the handler is known to be running.
    Client c(srv.port());
    c.send(testing::get("/stream"));
    ASSERT_TRUE(headSent.wait());
    ASSERT_TRUE(c.readUntil("\r\n\r\n", 2s));
  }
  auto start = Clock::now();
  ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
  // Clearly less than the handler's 5 s limit, so the token must have ended the wait.
  EXPECT_LT(secondsSince(start), 2.0);
  auto [stopped, writeFailed] = fut.get();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(writeFailed);
}

TEST(Server, ShutdownEndsOpenStreamsWithinTheGracePeriod) {
  ServerOptions o;
  o.shutdownGrace = 300ms;
  Signal started;
  TestServer srv(
      [&](Request& r, ResponseWriter& w) {
        w.headers().set("Content-Type", "text/event-stream");
        w.writeHead(200);
        if (r.path == "/polite") {
          // Watches its token: ends as soon as shutdown begins.
          w.flush();
          started.notify();
          // A Signal without a notifier, used as a sleep that the stop token can cut short.
          Signal never;
          never.waitOrStop(r.stop, 30s);
          return;
        }
        // Ignores its token and writes until writing fails.
        while (w.write("data: tick\n\n") && w.flush())
          std::this_thread::sleep_for(20ms);
      },
      o);
  ASSERT_TRUE(srv.ok());

  Client stream(srv.port()), polite1(srv.port());
  stream.send(testing::get("/stream"));
  polite1.send(testing::get("/polite"));
  // Both handlers must be running before the shutdown, or there would be no open stream to wait
  // for.
  ASSERT_TRUE(stream.readUntil("data: tick", 2s));
  ASSERT_TRUE(started.wait());
  // A connection that has not sent a request yet.
  Client silent(srv.port());
  auto start = Clock::now();
  srv.stop();
  double took = secondsSince(start);
  // The stream that ignores its token uses up the 300 ms grace period; a faster return would mean
  // it was cut off early. The upper bound shows that it does not hold up the shutdown any longer.
  EXPECT_GE(took, 0.25);
  EXPECT_LT(took, 2.0);
  EXPECT_TRUE(srv.served().has_value());
  EXPECT_TRUE(stream.closedByServer(1s));
  // The handler that watched its token finished its answer properly.
  EXPECT_TRUE(polite1.readUntil("0\r\n\r\n", 100ms));
  EXPECT_TRUE(polite1.closedByServer(1s));
  EXPECT_TRUE(silent.closedByServer(1s));
  // The port no longer accepts.
  Client late(srv.port());
  // Passes whichever step fails: the connect, the send, or an answer within 500 ms.
  EXPECT_FALSE(late.connected() && late.send(testing::get("/")) && late.readResponse(false, 500ms));
}

TEST(Server, ShutdownLeavesAStuckHandlerBehind) {
  ServerOptions o;
  o.shutdownGrace = 100ms;
  Signal running, finished;
  // Held by pointer so the test can destroy the server while the handler is still asleep.
  auto srv = std::make_unique<TestServer>(
      [&](Request&, ResponseWriter& w) {
        running.notify();
        // Ignores its token and never writes: nothing can end it early.
        std::this_thread::sleep_for(1800ms);
        // Runs after the server object is gone, so whatever the writer uses must not belong to
        // that object.
        w.write("late");
        finished.notify();
      },
      o);
  ASSERT_TRUE(srv->ok());
  Client c(srv->port());
  c.send(testing::get("/stuck"));
  ASSERT_TRUE(running.wait());
  auto start = Clock::now();
  srv.reset();  // shutdown, then the server object goes
  // The handler sleeps 1.8 s and the grace period is 100 ms, so finishing within 1 s proves that
  // the handler was not waited for.
  EXPECT_LT(secondsSince(start), 1.0);
  // The handler ends later on state that outlived the server.
  EXPECT_TRUE(finished.wait(3s));
  // notify() comes before the handler returns; the pause lets its thread finish before the Signals
  // it refers to are destroyed.
  std::this_thread::sleep_for(50ms);
}

// One connection is idle after an answer and the other never sent a request. Neither has a handler
// running, so neither should delay stop().
TEST(Server, ShutdownWithoutRunningHandlersIsImmediate) {
  TestServer srv([](Request&, ResponseWriter& w) { writeText(w, 200, "ok"); });
  ASSERT_TRUE(srv.ok());
  Client kept(srv.port());
  kept.send(testing::get("/"));
  ASSERT_TRUE(kept.readResponse());
  Client silent(srv.port());
  auto start = Clock::now();
  srv.stop();
  EXPECT_LT(secondsSince(start), 1.0);
  EXPECT_TRUE(kept.closedByServer(1s));
  EXPECT_TRUE(silent.closedByServer(1s));
}

TEST(Server, ListenErrors) {
  Server first([](Request&, ResponseWriter&) {});
  // Port 0 lets the kernel pick a free port, which port() then reports.
  ASSERT_TRUE(first.listen("127.0.0.1:0"));
  const int port = first.port();
  EXPECT_GT(port, 0);

  // The first server never serves, but listen() alone already holds the port.
  Server second([](Request&, ResponseWriter&) {});
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto st = second.listen(addr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "listen " + addr + ": bind: address already in use");

  // In order: no port, a port that is not a number, a port above 65535, an unclosed bracket, and a
  // name under the reserved .invalid domain, which does not resolve.
  for (const char* bad :
       {"127.0.0.1", "127.0.0.1:http", "127.0.0.1:70000", "[::1:80", "no.such.host.invalid:80"}) {
    Server s([](Request&, ResponseWriter&) {});
    auto e = s.listen(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message.rfind(std::string("listen ") + bad + ": ", 0), 0u)
        << e.error().message;
  }
  // Without a successful listen(), serve() must fail at once instead of blocking.
  Server notListening([](Request&, ResponseWriter&) {});
  EXPECT_FALSE(notListening.serve());
}

TEST(Server, IPv6PeerIsBracketed) {
  Server s([](Request& r, ResponseWriter& w) { writeText(w, 200, r.peer); });
  // Skips before the thread is started, so there is nothing to join on this way out.
  if (!s.listen("[::1]:0"))
    GTEST_SKIP() << "no IPv6 loopback";
  // serve() blocks until shutdown(), so it needs a thread of its own.
  std::thread t([&] { (void)s.serve(); });
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(static_cast<uint16_t>(s.port()));
  std::string got;
  // A plain if and not an ASSERT: returning early would destroy a joinable std::thread, which
  // terminates the program. If the connect fails, got stays empty and the last check reports it
  // after the join.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // Asking for close makes the server end the connection, which is what ends the recv loop
    // below.
    std::string req = testing::get("/", "Connection: close\r\n");
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
      got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Must come before join(), as serve() would otherwise keep the thread running.
  s.shutdown();
  t.join();
  // The blank line ends the header, so this requires the body to begin with the bracketed address
  // and the colon before the port.
  EXPECT_NE(got.find("\r\n\r\n[::1]:"), std::string::npos) << got;
}

}  // namespace
}  // namespace stash::http
