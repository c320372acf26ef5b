// The single fallback to the local model, cancellation by the client, and
// complete() for the ask feature.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/online.h"
#include "gateway/complete.h"
#include "gateway/exchange.h"
#include "gateway/gateway_fixture.h"
#include "gateway/sinks.h"
#include "gateway/test_util.h"

namespace stash::gateway {
namespace {

using namespace fixture;
using namespace std::chrono_literals;

const char* kChatWhole =
    R"({"choices":[{"index":0,"message":{"role":"assistant","content":"local says hi"},"finish_reason":"stop"}]})";

// Takes a free port and starts no server on it, so a connection is refused at once instead of
// waiting for a timeout.
std::string closedURL() {
  return "http://127.0.0.1:" + std::to_string(testkit::freePort());
}

// Rewrites the whole settings file, so a kit has one cloud provider at a time: a second call would
// replace the first.
void cloudAt(TestKit& t, const std::string& provider, const std::string& url) {
  t.config(R"({"providers":{")" + provider + R"(":{"api_key":"key","base_url":")" + url +
           R"("}}})");
  // The TestKit constructor leaves the kit offline. The cached value holds for 30 seconds, which
  // covers the exchange that follows.
  t.setOnline(true);
}

TEST(Fallback, UnreachableCloudIsAnsweredByTheLocalModel) {
  const std::string req =
      R"({"model":"openrouter/m","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})";
  // Both protocols must fall back alike. The kit and local server are made anew each round,
  // because the first round leaves its kit offline and its request recorded.
  for (bool messages : {true, false}) {
    TestKit t;
    FakeUpstream local(reply(200, kChatWhole));
    t.kit->localModelURL = local.url();
    cloudAt(t, "openrouter", closedURL());
    RecordingWriter w;
    httpSink s(w);
    gwStatus st = messages ? runMessages(*t.kit, {}, req, nullptr, s, *json::read<AReq>(req))
                           : runChat(*t.kit, {}, req, nullptr, s);
    ASSERT_TRUE(st) << faultMessage(st.error());
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.header("x-kit-provider"), "local");
    EXPECT_EQ(w.header("x-kit-model"), "local:tiny-chat");
    EXPECT_EQ(w.header("x-kit-fallback"),
              "openrouter unreachable; answered by local model tiny-chat");
    EXPECT_EQ(local.seen().size(), 1u);
    // cloudAt cached true just before the run, so false here can only come from the failed cloud
    // attempt.
    EXPECT_FALSE(online(*t.kit)) << "the daemon is marked offline";
    auto body = J(w.body);
    // The local server speaks the chat protocol in both rounds. For Messages the reply has been
    // translated, so the same text sits in a content block instead of under choices.
    const auto& text =
        messages ? body["content"][0]["text"] : body["choices"][0]["message"]["content"];
    EXPECT_EQ(text, "local says hi");
  }
}

// With the local model unreachable too, the exchange must end after the second failure and return
// it, not try again.
TEST(Fallback, AtMostTwoAttempts) {
  TestKit t;
  t.kit->localModelURL = closedURL();
  cloudAt(t, "anthropic", closedURL());
  const std::string req =
      R"({"model":"claude-x","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})";
  RecordingWriter w;
  httpSink s(w);
  gwStatus st = runMessages(*t.kit, {}, req, nullptr, s, *json::read<AReq>(req));
  ASSERT_FALSE(st);
  EXPECT_EQ(asGwError(st.error()).status, 503) << "the local model's own failure is reported";
}

TEST(Fallback, NoneOnceTheAnswerHasBegun) {
  // The cloud stream breaks off after its first event.
  FakeUpstream cloud([](http::Request&, http::ResponseWriter& w) {
    w.headers().set("Content-Type", "text/event-stream");
    w.writeHead(200);
    w.write("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"par\"}}]}\n\n");
    w.flush();
    // Ends the answer after one flushed event, with neither a finish_reason nor a "[DONE]", so the
    // client already holds "par" when the failure comes.
    throw std::runtime_error("upstream dies");
  });
  FakeUpstream local(reply(200, kChatWhole));
  const std::string req = R"({"model":"openrouter/m","stream":true,"max_tokens":5,
                              "messages":[{"role":"user","content":"hi"}]})";
  for (bool messages : {true, false}) {
    TestKit t;
    t.kit->localModelURL = local.url();
    cloudAt(t, "openrouter", cloud.url());
    RecordingWriter w;
    httpSink s(w);
    gwStatus st = messages ? runMessages(*t.kit, {}, req, nullptr, s, *json::read<AReq>(req))
                           : runChat(*t.kit, {}, req, nullptr, s);
    ASSERT_FALSE(st);
    // runMessages and runChat only return the fault. gwFail then adds it to the open stream, as
    // the sink has begun and the status can no longer change.
    gwFail(w, s, st.error(), messages);
    EXPECT_TRUE(local.seen().empty());
    // Reads the cached field directly, so no probe can alter the result. A stream that broke off
    // must not mark the network as down.
    EXPECT_TRUE(t.kit->onlineVal);
    auto events = eventsOf(w.body);
    // Guards the size() - 2 index below, which would wrap around for a shorter list.
    ASSERT_GE(events.size(), 2u) << w.body;
    if (messages) {
      // The translated message is closed even when the upstream breaks off, and the error follows
      // as an event of its own.
      EXPECT_EQ(events[events.size() - 2].first, "message_stop");
      EXPECT_EQ(events.back().first, "error");
      EXPECT_EQ(J(events.back().second)["type"], "error");
    } else {
      // The error comes before the one "[DONE]": clients stop reading there.
      EXPECT_TRUE(J(events[events.size() - 2].second).contains("error"));
      EXPECT_EQ(events.back().second, "[DONE]");
      EXPECT_EQ(std::count_if(events.begin(), events.end(),
                              [](const auto& e) { return e.second == "[DONE]"; }),
                1);
    }
  }
}

TEST(Fallback, NoneForAClientThatHasGone) {
  TestKit t;
  FakeUpstream local(reply(200, kChatWhole));
  t.kit->localModelURL = local.url();
  cloudAt(t, "tinfoil", closedURL());
  // Stopped before the run begins. The provider is unreachable as well, so without the stop this
  // would be a case for the local model.
  std::stop_source gone;
  gone.request_stop();
  const std::string req = R"({"model":"tinfoil/m","messages":[]})";
  RecordingWriter w;
  httpSink s(w);
  EXPECT_FALSE(runChat(*t.kit, gone.get_token(), req, nullptr, s));
  EXPECT_TRUE(local.seen().empty());
  EXPECT_TRUE(t.kit->onlineVal) << "a cancelled request says nothing about the network";
}

TEST(Cancel, ClientDepartureEndsTheUpstreamRequest) {
  std::atomic<bool> upstreamSawStop = false;
  FakeUpstream slow([&](http::Request& r, http::ResponseWriter& w) {
    w.headers().set("Content-Type", "text/event-stream");
    w.writeHead(200);
    // Left alone, the loop would run for 200 x 50 ms = 10 s. It ends early when the server signals
    // a stop or a flush fails, whichever shows first that the reader has gone.
    for (int i = 0; i < 200 && !r.stop.stop_requested(); i++) {
      w.write("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"tick \"}}]}\n\n");
      if (!w.flush())
        break;
      std::this_thread::sleep_for(50ms);
    }
    upstreamSawStop = true;
  });
  TestKit t;
  t.kit->localModelURL = slow.url();
  std::stop_source client;
  RecordingWriter w;
  httpSink s(w);
  std::thread leave([&] {
    std::this_thread::sleep_for(300ms);
    client.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  const std::string req = R"({"model":"local","stream":true,"max_tokens":5,
                              "messages":[{"role":"user","content":"hi"}]})";
  gwStatus st = runMessages(*t.kit, client.get_token(), req, nullptr, s, *json::read<AReq>(req));
  // Joined before the ASSERT below: an early return with the thread still joinable would terminate
  // the process.
  leave.join();
  // The client leaves after 0.3 s and the full stream takes 10 s, so a finish under 3 s shows that
  // the stop token ended the read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the upstream was not cancelled";
  ASSERT_FALSE(st);
  // The fault must hold the plain Error alternative, not a gwError; std::get throws otherwise.
  EXPECT_TRUE(isCanceled(std::get<Error>(st.error())));
  // The handler runs on a server thread and may notice the closed connection after runMessages has
  // returned, so it gets up to 100 x 20 ms = 2 s.
  for (int i = 0; i < 100 && !upstreamSawStop; i++)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(upstreamSawStop);
}

TEST(Complete, StreamedPiecesInOrder) {
  TestKit t;
  // The second event carries only reasoning_content, which must reach neither the callback nor the
  // final text.
  FakeUpstream local(streamOf(
      {"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"One \"}}]}\n\n",
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"reasoning_content\":\"hidden\"}}]}\n\n",
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"two \"}}]}\n\n",
       "data: "
       "{\"choices\":[{\"index\":0,\"delta\":{\"content\":\"three\"},\"finish_reason\":\"stop\"}]}"
       "\n\n",
       "data: [DONE]\n\n"}));
  t.kit->localModelURL = local.url();
  std::vector<std::string> pieces;
  // Passing a callback makes complete() ask for a stream. The next test passes none, and its
  // request has no "stream" key.
  auto c = complete(*t.kit, {}, "auto", "Answer from the sources.", "What is two?", 200,
                    [&](std::string_view p) { pieces.emplace_back(p); });
  ASSERT_FALSE(c.err) << c.err->msg;
  EXPECT_EQ(pieces, (std::vector<std::string>{"One ", "two ", "three"}));
  EXPECT_EQ(c.text, "One two three");
  EXPECT_EQ(c.rt.Display, "local:tiny-chat");

  auto up = J(local.seen().at(0).body);
  EXPECT_EQ(up["messages"], J(R"([{"role":"system","content":"Answer from the sources."},
                                  {"role":"user","content":"What is two?"}])"));
  EXPECT_EQ(up["max_tokens"], 200);
  EXPECT_EQ(up["temperature"], 0.3);
  EXPECT_EQ(up["stream"], true);
}

TEST(Complete, WholeAnswerAfterAFallback) {
  TestKit t;
  // Content comes as a list of text parts here, not a string. The parts are joined with nothing
  // between them and the trailing space is kept: "a" and "b " give "ab ".
  FakeUpstream local(reply(200, R"({"choices":[{"index":0,"message":{"role":"assistant",
      "content":[{"type":"text","text":"a"},{"type":"text","text":"b "}]},"finish_reason":"stop"}]})"));
  t.kit->localModelURL = local.url();
  cloudAt(t, "anthropic", closedURL());
  auto c = complete(*t.kit, {}, "claude-x", "", "q", 10);
  ASSERT_FALSE(c.err) << c.err->msg;
  EXPECT_EQ(c.text, "ab ");
  EXPECT_EQ(c.rt.Provider, "local");
  // The route holds just the reason; the x-kit-fallback header checked in the first test adds
  // which model answered.
  EXPECT_EQ(c.rt.Fallback, "anthropic unreachable");
  auto up = J(local.seen().at(0).body);
  EXPECT_EQ(up["messages"].size(), 1u) << "no system message for an empty system text";
  EXPECT_FALSE(up.contains("stream"));
}

TEST(Complete, ErrorCarriesNoText) {
  TestKit t;
  // No provider is configured and the kit is offline. The refusal must leave both text and route
  // empty, so a caller has to look at err first.
  auto c = complete(*t.kit, {}, "gpt-4o", "", "q", 10);
  ASSERT_TRUE(c.err);
  EXPECT_EQ(c.err->status, 400);
  EXPECT_TRUE(c.text.empty());
  EXPECT_TRUE(c.rt.Provider.empty());
}

}  // namespace
}  // namespace stash::gateway
