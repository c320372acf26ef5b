/*
 * Checks the exact bytes of framed events, then the order of writing and flushing through a
 * recording writer. The blank line inside "one\n\ntwo" must come out as an empty data line, or it
 * would end the event early.
 */
#include "core/base/sse.h"

#include <gtest/gtest.h>

#include "core/base/http_testing.h"

namespace stash {
namespace {

TEST(SseFrame, DataOfSeveralLinesStaysOneValue) {
  struct Case {
    const char* name;
    const char* data;
    const char* want;
  };
  const Case cases[] = {
      {"progress", "{\"a\":1}", "event: progress\ndata: {\"a\":1}\n\n"},
      {"", "[DONE]", "data: [DONE]\n\n"},
      {"", "", "data: \n\n"},
      {"e", "a\nb", "event: e\ndata: a\ndata: b\n\n"},
      {"x", "one\n\ntwo", "event: x\ndata: one\ndata: \ndata: two\n\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sseFrame(c.name, c.data), c.want) << c.data;
}

TEST(SendEvent, EachEventIsFlushed) {
  http::testing::RecordingWriter w;
  beginEventStream(w);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header("Content-Type"), "text/event-stream");
  EXPECT_TRUE(sendEvent(w, "a", "1"));
  EXPECT_TRUE(sendEvent(w, "", "2"));
  EXPECT_EQ(w.body, "event: a\ndata: 1\n\ndata: 2\n\n");
  // The first event takes 9 + 8 + 1 = 18 bytes and the second 9, so the flushes fall at 18 and 27.
  EXPECT_EQ(w.flushedAt, (std::vector<size_t>{18, 27}));
}

}  // namespace
}  // namespace stash
