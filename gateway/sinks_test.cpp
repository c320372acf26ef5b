/*
 * Checks the sinks by what they leave behind: headers, body and flush count on a recording writer,
 * or the fields gathered in memory. Two routes, with and without a fallback reason, bring out the
 * header differences. Events are fed in by hand, so the tests need no upstream.
 */
#include "gateway/sinks.h"

#include <gtest/gtest.h>

#include "gateway/gateway_fixture.h"

namespace stash::gateway {
namespace {

using fixture::RecordingWriter;

// The empty last field is Fallback, which keeps x-kit-fallback off the response.
const route kCloud{"openrouter", "m", "openrouter/m", "https://x", "k", ""};
const route kFallback{"local",    "tiny-chat", "local:tiny-chat",
                      "http://l", "",          "openrouter unreachable"};

TEST(HttpSink, HeadersOfAWholeAnswer) {
  RecordingWriter w;
  httpSink s(w);
  s.Begin(kCloud, false);
  EXPECT_TRUE(s.begun);
  EXPECT_FALSE(s.stream);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header("x-kit-provider"), "openrouter");
  EXPECT_EQ(w.header("x-kit-model"), "openrouter/m");
  EXPECT_FALSE(w.headers().has("x-kit-fallback"));
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_FALSE(w.headers().has("Cache-Control"));
  s.Body(R"({"a":1})");
  EXPECT_EQ(w.body, R"({"a":1})");
}

TEST(HttpSink, StreamHeadersFallbackNoteAndFlushedEvents) {
  RecordingWriter w;
  httpSink s(w);
  s.Begin(kFallback, true);
  EXPECT_TRUE(s.stream);
  EXPECT_EQ(w.header("x-kit-fallback"),
            "openrouter unreachable; answered by local model tiny-chat");
  EXPECT_EQ(w.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.header("Cache-Control"), "no-cache");
  EXPECT_EQ(w.header("X-Accel-Buffering"), "no");

  s.Event("message_start", R"({"type":"message_start"})");
  EXPECT_EQ(w.flushes, 1) << "each event must reach the client at once";
  s.Event("", "[DONE]");
  EXPECT_EQ(w.flushes, 2);
  EXPECT_EQ(w.body, "event: message_start\ndata: {\"type\":\"message_start\"}\n\ndata: [DONE]\n\n");
}

TEST(CollectSink, GathersTextDeltasOnly) {
  collectSink s;
  std::vector<std::string> pieces;
  s.onDelta = [&](std::string_view p) { pieces.emplace_back(p); };
  s.Begin(kFallback, true);
  s.Event("content_block_delta",
          R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Hel"}})");
  // This delta has a string "text" too, so only the check of its type keeps "no" out.
  s.Event("content_block_delta",
          R"({"delta":{"type":"thinking_delta","thinking":"hmm","text":"no"}})");
  s.Event("content_block_delta",
          R"({"delta":{"type":"input_json_delta","partial_json":"{\"a\""}})");
  // The delta itself would pass here; the event's name alone rules it out.
  s.Event("message_delta", R"({"delta":{"type":"text_delta","text":"no"}})");
  // Broken JSON is skipped without ending the gathering: the last event below still adds its text.
  s.Event("content_block_delta", "{broken");
  s.Event("content_block_delta", R"({"delta":{"type":"text_delta","text":7}})");
  s.Event("content_block_delta", R"({"delta":{"type":"text_delta","text":"lo ✓"}})");
  EXPECT_EQ(s.text, "Hello ✓");
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo ✓"}));
  EXPECT_EQ(s.rt, kFallback);
  s.Body("whole");
  EXPECT_EQ(s.body, "whole");
}

TEST(TrackSink, NotesBeginAndForwards) {
  collectSink inner;
  trackSink t(inner);
  // An Event ahead of Begin breaks the sink's call order on purpose: it shows that forwarding does
  // not wait for begun, and that an Event leaves begun false.
  t.Event("content_block_delta", R"({"delta":{"type":"text_delta","text":"x"}})");
  EXPECT_FALSE(t.begun);
  t.Begin(kCloud, true);
  EXPECT_TRUE(t.begun);
  EXPECT_EQ(inner.rt, kCloud);
  t.Body("b");
  EXPECT_EQ(inner.body, "b");
  EXPECT_EQ(inner.text, "x");
}

}  // namespace
}  // namespace stash::gateway
