/*
 * Checks readSSE against canned byte sources: how lines become events, and what ends the reading.
 * The framing cases run through readAll, which records events and the final status, while tests
 * about stopping and timing pass their own handlers. Cutting the same input into different pieces
 * shows that events do not depend on where a read happens to end.
 */
#include "gateway/sse.h"

#include <gtest/gtest.h>

#include "gateway/test_util.h"

namespace stash::gateway {
namespace {

// Events and status are kept together because a failed reading may already have delivered events.
struct Got {
  std::vector<std::string> events;  // "name|data"
  Status status;
};

Got readAll(std::vector<std::string> pieces, std::optional<Error> err = std::nullopt) {
  FakeSource src(std::move(pieces), std::move(err));
  Got g;
  g.status = readSSE(src, [&](std::string_view name, std::string_view data) -> Result<Flow> {
    // The views point into buffers that readSSE clears after the event, so the recorder makes its
    // own copy.
    g.events.push_back(std::string(name) + "|" + std::string(data));
    return Flow::more;
  });
  return g;
}

TEST(ReadSSE, Framing) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"blank after colon dropped", "data: x\n\n", {"|x"}},
      {"no blank after colon", "data:x\n\n", {"|x"}},
      {"only one blank dropped", "data:  x\n\n", {"| x"}},
      {"lines joined", "data: a\ndata: b\n\n", {"|a\nb"}},
      {"comment between data lines", "data: a\n: keep-alive\ndata: b\n\n", {"|a\nb"}},
      {"event name trimmed",
       "event:  content_block_delta \ndata: {}\n\n",
       {"content_block_delta|{}"}},
      {"name cleared after each event", "event: a\ndata: 1\n\ndata: 2\n\n", {"a|1", "|2"}},
      {"name without data is dropped", "event: a\n\ndata: 2\n\n", {"|2"}},
      {"crlf endings", "event: e\r\ndata: x\r\n\r\n", {"e|x"}},
      {"id and retry ignored", "id: 7\nretry: 100\ndata: x\n\n", {"|x"}},
      {"data without colon ignored", "data\ndata: x\n\n", {"|x"}},
      {"empty data line counts", "data:\n\n", {"|"}},
      {"blank lines alone give nothing", "\n\n\n", {}},
      {"done ends the stream", "data: 1\n\ndata: [DONE]\n\ndata: 2\n\n", {"|1"}},
      {"done joined from lines is not done", "data: [DO\ndata: NE]\n\n", {"|[DO\nNE]"}},
      {"final event without blank line", "data: 1\n\ndata: 2\n", {"|1", "|2"}},
      {"final partial line", "data: 1\n\ndata: 2", {"|1", "|2"}},
      {"final done without newline", "data: 1\n\ndata: [DONE]", {"|1"}},
      {"empty stream", "", {}},
  };
  for (const auto& c : cases) {
    // The same events whether the stream arrives whole or byte by byte.
    for (size_t n : {c.input.size() + 1, size_t{1}, size_t{3}}) {
      // Pieces of 3 also part a line ending: "event: e\r\n" arrives as "eve", "nt:", " e\r",
      // "\nda", and the "\r" must wait with the partial line until the "\n" comes.
      Got g = readAll(slices(c.input, n));
      EXPECT_TRUE(g.status) << c.name;
      EXPECT_EQ(g.events, c.want) << c.name << " (pieces of " << n << ")";
    }
  }
}

TEST(ReadSSE, LongLineIsWhole) {
  // With "data: " in front the line is 196631 bytes, and pieces of 5000 spread it over 40 reads.
  std::string big(3 * kSseReadBuffer + 17, 'x');
  Got g = readAll(slices("data: " + big + "\n\n", 5000));
  ASSERT_EQ(g.events.size(), 1u);
  EXPECT_EQ(g.events[0], "|" + big);
}

// The second event has its data line but no blank line. A clean end of the stream would deliver
// it; the read error returns before that last dispatch.
TEST(ReadSSE, ReadErrorDropsPendingEvent) {
  Got g = readAll({"data: 1\n\ndata: 2\n"}, Error{ErrorKind::network, "connection reset"});
  ASSERT_FALSE(g.status);
  EXPECT_EQ(g.status.error().message, "connection reset");
  EXPECT_EQ(g.status.error().kind, ErrorKind::network);
  EXPECT_EQ(g.events, std::vector<std::string>{"|1"});
}

TEST(ReadSSE, HandlerEndsTheReading) {
  const std::vector<std::string> input = {"data: 1\n\ndata: 2\n\ndata: 3\n\n"};
  {
    // All three events arrive in one read, so stopping at the second must also leave the rest of
    // the buffer undelivered.
    FakeSource src(input);
    int calls = 0;
    Status st = readSSE(src, [&](std::string_view, std::string_view) -> Result<Flow> {
      return ++calls == 2 ? Flow::stop : Flow::more;
    });
    EXPECT_TRUE(st);
    EXPECT_EQ(calls, 2);
  }
  {
    FakeSource src(input);
    int calls = 0;
    Status st = readSSE(src, [&](std::string_view, std::string_view) -> Result<Flow> {
      if (++calls == 1)
        return fail(ErrorKind::other, "client gone");
      return Flow::more;
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "client gone");
    EXPECT_EQ(calls, 1);
  }
}

TEST(ReadSSE, DeliversEachEventBeforeReadingOn) {
  FakeSource src({"data: 1\n", "\n", "data: 2\n\n", "data: 3\n\n"});
  std::vector<size_t> seenAtRead;
  size_t delivered = 0;
  // Before the read with 2 pieces out, the blank line has completed event 1; with 3 out, event 2
  // is complete as well. A reader that held an event back until more bytes came would record lower
  // counts.
  src.beforeRead = [&](size_t piecesOut) {
    if (piecesOut == 2)
      seenAtRead.push_back(delivered);
    if (piecesOut == 3)
      seenAtRead.push_back(delivered);
  };
  ASSERT_TRUE(readSSE(src, [&](std::string_view, std::string_view) -> Result<Flow> {
    delivered++;
    return Flow::more;
  }));
  EXPECT_EQ(seenAtRead, (std::vector<size_t>{1, 2}));
  EXPECT_EQ(delivered, 3u);
}

}  // namespace
}  // namespace stash::gateway
