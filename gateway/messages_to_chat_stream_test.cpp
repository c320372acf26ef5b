/*
 * Plays chat-completion event streams through streamOpenAIToAnthropic and checks the Anthropic
 * events that come out. chunk and toolPiece build the upstream events, run feeds them from a fake
 * source and records the result, and summary turns each event into one line so that a whole stream
 * can be compared as a list. Details the lines leave out, such as the empty starting blocks, are
 * checked in the recorded data. The last test bypasses run because it has to observe when events
 * are emitted between reads.
 */
#include <gtest/gtest.h>

#include "gateway/messages_to_chat.h"
#include "gateway/test_util.h"

namespace stash::gateway {
namespace {

// data is held as nlohmann::json, whose objects compare equal whatever order their keys were
// written in.
struct Emitted {
  std::string name;
  nlohmann::json data;
};

// One line per event, enough to read the stream's shape at a glance.
std::string summary(const Emitted& e) {
  const auto& d = e.data;
  // Runs for each summarized event, so every test that uses run also checks that name and type
  // agree. A missing type reads as "" and fails the check instead of throwing.
  EXPECT_EQ(d.value("type", ""), e.name) << "event name and data type differ";
  if (e.name == "content_block_start") {
    const auto& b = d["content_block"];
    std::string s =
        "start " + std::to_string(d["index"].get<int>()) + " " + b["type"].get<std::string>();
    if (b["type"] == "tool_use")
      s += " " + b["id"].get<std::string>() + " " + b["name"].get<std::string>();
    return s;
  }
  if (e.name == "content_block_delta") {
    const auto& x = d["delta"];
    std::string kind = x["type"];
    // A kind that is neither text nor thinking is taken to be input_json_delta. A text piece "a"
    // in block 0 becomes "delta 0 text_delta a".
    std::string text = kind == "text_delta"       ? x["text"].get<std::string>()
                       : kind == "thinking_delta" ? x["thinking"].get<std::string>()
                                                  : x["partial_json"].get<std::string>();
    return "delta " + std::to_string(d["index"].get<int>()) + " " + kind + " " + text;
  }
  if (e.name == "content_block_stop")
    return "stop " + std::to_string(d["index"].get<int>());
  if (e.name == "message_delta") {
    // stop_sequence is not part of the line; the reasoning and tools test checks it in the event
    // data.
    return "message_delta " + d["delta"]["stop_reason"].get<std::string>() +
           " in=" + std::to_string(d["usage"]["input_tokens"].get<int>()) +
           " out=" + std::to_string(d["usage"]["output_tokens"].get<int>());
  }
  // message_stop has nothing more to show than its name.
  return e.name;
}

// lines[i] describes events[i + 2], an offset the tests rely on when they look up the data behind
// a line.
struct Translated {
  std::vector<Emitted> events;
  std::vector<std::string> lines;  // summaries, without message_start and ping
  Status status;
};

// err, when given, is the read error the fake source reports. The reported model is "shown" while
// the chunks say "up", so a test can tell which of the two reaches the client.
Translated run(std::vector<std::string> pieces, bool thinking = false,
               std::optional<Error> err = std::nullopt) {
  FakeSource src(std::move(pieces), std::move(err));
  Translated r;
  r.status = streamOpenAIToAnthropic(
      src,
      [&](std::string_view name, const json::Json& data) {
        // The name is a view, so it is copied to outlast the callback.
        r.events.push_back({std::string(name), J(data)});
      },
      "shown", thinking);
  // Skips message_start and ping by position. With fewer than three events the loop adds nothing.
  for (size_t i = 2; i < r.events.size(); i++)
    r.lines.push_back(summary(r.events[i]));
  return r;
}

// A data event holding one chunk whose first choice has the given delta.
std::string chunk(const std::string& delta, const char* finish = nullptr) {
  // nullptr gives a JSON null, while "" gives an empty string; FinishReasons needs the two to
  // differ.
  std::string f = finish ? std::string("\"") + finish + "\"" : "null";
  // delta is pasted in unescaped and must be a JSON object already. The blank line at the end is
  // what completes a server-sent event.
  return R"(data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"up","choices":[{"index":0,"delta":)" +
         delta + R"(,"finish_reason":)" + f + "}]}\n\n";
}

// A null id or name leaves its key out, as in the pieces that continue a call already announced.
std::string toolPiece(int index, const char* id, const char* name, const std::string& args) {
  std::string call = "{\"index\":" + std::to_string(index);
  if (id)
    call += std::string(",\"id\":\"") + id + "\",\"type\":\"function\"";
  call += ",\"function\":{";
  if (name)
    call += std::string("\"name\":\"") + name + "\",";
  // args is a fragment of JSON carried inside a JSON string, so it is escaped once more: {"q": is
  // sent as "{\"q\":".
  call += "\"arguments\":" + nlohmann::json(args).dump() + "}}";
  return chunk(R"({"tool_calls":[)" + call + "]}");
}

const char* kDone = "data: [DONE]\n\n";

TEST(StreamOpenAIToAnthropic, OpensWithMessageStartAndPing) {
  // With no chunk at all the client still gets a complete message.
  Translated r = run({kDone});
  ASSERT_TRUE(r.status);
  ASSERT_GE(r.events.size(), 2u);
  const auto& m = r.events[0].data["message"];
  EXPECT_EQ(r.events[0].name, "message_start");
  EXPECT_TRUE(m["id"].get<std::string>().starts_with("msg_"));
  EXPECT_EQ(m["model"], "shown");
  EXPECT_EQ(m["content"], nlohmann::json::array());
  EXPECT_TRUE(m["stop_reason"].is_null());
  EXPECT_EQ(m["usage"], J(R"({"input_tokens":0,"output_tokens":0})"));
  EXPECT_EQ(r.events[1].name, "ping");
  // No block was opened, so no content_block_stop appears, and without a finish reason or a tool
  // call the stop reason is end_turn.
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{"message_delta end_turn in=0 out=0", "message_stop"}));
}

TEST(StreamOpenAIToAnthropic, ReasoningTextAndParallelTools) {
  // The first chunk has empty content and must not open a text block. Usage arrives last, in a
  // chunk with no choices, so it has to be read apart from them.
  const std::vector<std::string> stream = {
      chunk(R"({"role":"assistant","content":""})"),
      chunk(R"({"reasoning_content":"Think"})"),
      chunk(R"({"reasoning_content":"ing."})"),
      chunk(R"({"content":"Let me look."})"),
      toolPiece(0, "call_a", "search", R"({"q":)"),
      toolPiece(0, nullptr, nullptr, R"("rain"})"),
      toolPiece(1, "call_b", "clock", "{}"),
      chunk("{}", "tool_calls"),
      R"(data: {"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":34,"total_tokens":46}})"
      "\n\n",
      kDone};
  Translated withThinking = run(stream, true);
  ASSERT_TRUE(withThinking.status);
  EXPECT_EQ(withThinking.lines, (std::vector<std::string>{
                                    "start 0 thinking",
                                    "delta 0 thinking_delta Think",
                                    "delta 0 thinking_delta ing.",
                                    "stop 0",
                                    "start 1 text",
                                    "delta 1 text_delta Let me look.",
                                    "stop 1",
                                    "start 2 tool_use call_a search",
                                    R"(delta 2 input_json_delta {"q":)",
                                    R"(delta 2 input_json_delta "rain"})",
                                    "stop 2",
                                    "start 3 tool_use call_b clock",
                                    "delta 3 input_json_delta {}",
                                    "stop 3",
                                    "message_delta tool_use in=12 out=34",
                                    "message_stop",
                                }));
  // Block starts carry the empty block of their kind.
  EXPECT_EQ(withThinking.events[2].data["content_block"],
            J(R"({"type":"thinking","thinking":""})"));
  EXPECT_EQ(withThinking.events[6].data["content_block"], J(R"({"type":"text","text":""})"));
  // The block starts with an empty input; the arguments follow as deltas.
  EXPECT_EQ(withThinking.events[9].data["content_block"]["input"], nlohmann::json::object());
  EXPECT_EQ(withThinking.events.back().data, J(R"({"type":"message_stop"})"));
  EXPECT_EQ(withThinking.events[withThinking.events.size() - 2].data["delta"],
            J(R"({"stop_reason":"tool_use","stop_sequence":null})"));

  // The same stream without thinking: the reasoning pieces vanish and take no index, so the text
  // moves from block 1 to 0 and the tools from 2 and 3 to 1 and 2.
  Translated without = run(stream, false);
  ASSERT_TRUE(without.status);
  EXPECT_EQ(without.lines, (std::vector<std::string>{
                               "start 0 text",
                               "delta 0 text_delta Let me look.",
                               "stop 0",
                               "start 1 tool_use call_a search",
                               R"(delta 1 input_json_delta {"q":)",
                               R"(delta 1 input_json_delta "rain"})",
                               "stop 1",
                               "start 2 tool_use call_b clock",
                               "delta 2 input_json_delta {}",
                               "stop 2",
                               "message_delta tool_use in=12 out=34",
                               "message_stop",
                           }));
}

// The arguments each tool_use block received, by block index.
std::map<int, std::string> argumentsByBlock(const Translated& r) {
  // Pieces are joined in order of arrival. A block that received no arguments has no entry, so it
  // differs from one that was sent some.
  std::map<int, std::string> out;
  for (const auto& e : r.events) {
    if (e.name == "content_block_delta" && e.data["delta"]["type"] == "input_json_delta") {
      out[e.data["index"].get<int>()] += e.data["delta"]["partial_json"].get<std::string>();
    }
  }
  return out;
}

TEST(StreamOpenAIToAnthropic, ArgumentsSplitAcrossManyChunks) {
  const std::string args = R"({"query":"weather in Troms\u00f8","days":[1,2,3],"units":"metric"})";
  std::vector<std::string> stream = {toolPiece(0, "call_1", "forecast", "")};
  for (size_t i = 0; i < args.size(); i += 3)
    stream.push_back(toolPiece(0, nullptr, nullptr, args.substr(i, 3)));
  stream.push_back(chunk("{}", "tool_calls"));
  stream.push_back(kDone);
  // Also cut the byte stream itself at odd places, inside events and lines.
  std::string whole;
  for (const auto& p : stream)
    whole += p;
  // The first run gets one event per piece. The second gets the same bytes cut without regard to
  // event ends, so the reader has to put the events together again.
  for (const auto& pieces : {stream, slices(whole, 7)}) {
    Translated r = run(pieces);
    ASSERT_TRUE(r.status);
    // One entry means that the later pieces, which carry neither id nor name, found the block of
    // index 0 instead of opening their own.
    EXPECT_EQ(argumentsByBlock(r), (std::map<int, std::string>{{0, args}}));
    EXPECT_EQ(r.lines.front(), "start 0 tool_use call_1 forecast");
    // The second line from the end is the message_delta, since message_stop closes the stream.
    EXPECT_EQ(r.lines[r.lines.size() - 2], "message_delta tool_use in=0 out=0");
  }
}

TEST(StreamOpenAIToAnthropic, InterleavedToolCallsKeepTheirArguments) {
  // Two calls announced first, then their arguments alternate, some in one
  // chunk that carries both calls.
  Translated r =
      run({toolPiece(0, "call_a", "first", ""), toolPiece(1, "call_b", "second", ""),
           toolPiece(0, nullptr, nullptr, R"({"x")"), toolPiece(1, nullptr, nullptr, R"({"y")"),
           chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":":1}"}},)"
                 R"({"index":1,"function":{"arguments":":2}"}}]})"),
           chunk("{}", "tool_calls"), kDone});
  ASSERT_TRUE(r.status);
  // Opening the second call stops block 0, yet the later pieces for call 0 still carry index 0.
  // The translator looks the block up by call index; using the current block would put all four
  // pieces into block 1.
  EXPECT_EQ(argumentsByBlock(r),
            (std::map<int, std::string>{{0, R"({"x":1})"}, {1, R"({"y":2})"}}));
  // Alternating arguments must not reopen blocks: two calls give two starts and two stops, however
  // often the pieces switch.
  int starts = 0, stops = 0;
  for (const auto& e : r.events) {
    starts += e.name == "content_block_start";
    stops += e.name == "content_block_stop";
  }
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(stops, 2);
}

TEST(StreamOpenAIToAnthropic, ToolCallDetails) {
  // Empty arguments give no delta; a call without id gets one; a call
  // without index counts as index 0.
  Translated r = run(
      {chunk(R"({"tool_calls":[{"type":"function","function":{"name":"now","arguments":""}}]})"),
       chunk(R"({"tool_calls":[{"function":{"arguments":""}}]})"), kDone});
  ASSERT_TRUE(r.status);
  // Start, stop, message_delta and message_stop. A delta for the empty arguments would add a line,
  // and so would a second block if the chunks' missing indexes did not both count as 0.
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines[1], "stop 0");
  // The id is random, so the block is read from the event data and just the prefix of its id is
  // checked.
  const auto& block = r.events[2].data["content_block"];
  EXPECT_EQ(block["name"], "now");
  EXPECT_TRUE(block["id"].get<std::string>().starts_with("toolu_")) << block;
  EXPECT_EQ(block["input"], nlohmann::json::object());
  // No finish reason, but a tool call was seen.
  EXPECT_EQ(r.lines[2], "message_delta tool_use in=0 out=0");
}

TEST(StreamOpenAIToAnthropic, FinishReasons) {
  struct Case {
    const char* finish;  // nullptr: none sent
    const char* want;
  };
  // No tool call is sent in these streams, so a tool_use here comes from the finish reason alone.
  // A content_filter reason ends as a normal end_turn.
  const Case cases[] = {{"stop", "end_turn"},           {"length", "max_tokens"},
                        {"tool_calls", "tool_use"},     {"function_call", "tool_use"},
                        {"content_filter", "end_turn"}, {nullptr, "end_turn"}};
  for (const auto& c : cases) {
    std::vector<std::string> stream = {chunk(R"({"content":"hi"})")};
    if (c.finish)
      stream.push_back(chunk("{}", c.finish));
    // A later chunk with an empty finish reason does not undo the last one.
    stream.push_back(chunk("{}", ""));
    // The stream has no [DONE]; the end of the input closes the message as well.
    Translated r = run(stream);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.lines[r.lines.size() - 2], std::string("message_delta ") + c.want + " in=0 out=0")
        << (c.finish ? c.finish : "(none)");
  }
}

TEST(StreamOpenAIToAnthropic, BrokenStreamsStillClose) {
  // All cases share this result: whatever is wrong with the stream, the one good piece "a" arrives
  // and its block is closed.
  const std::vector<std::string> closed = {"start 0 text", "delta 0 text_delta a", "stop 0",
                                           "message_delta end_turn in=0 out=0", "message_stop"};
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  // In the second case the event is cut before its blank line, so "b" never becomes an event. The
  // skipped ones come before or after the good chunk and open no block, which keeps its index at
  // 0.
  const Case cases[] = {
      {"no [DONE]", {chunk(R"({"content":"a"})")}},
      {"ends in the middle of an event",
       {chunk(R"({"content":"a"})"), R"(data: {"choices":[{"index":0,"delta":{"content":"b)"}},
      {"malformed JSON skipped", {"data: {not json\n\n", chunk(R"({"content":"a"})"), kDone}},
      {"wrong types skipped",
       {R"(data: {"choices":[{"delta":{"content":5}}]})"
        "\n\n",
        chunk(R"({"content":"a"})"), kDone}},
      {"upstream error object skipped",
       {R"(data: {"error":{"message":"boom"}})"
        "\n\n",
        chunk(R"({"content":"a"})")}},
      {"data after [DONE] ignored",
       {chunk(R"({"content":"a"})"), kDone, chunk(R"({"content":"x"})")}},
  };
  for (const auto& c : cases) {
    Translated r = run(c.pieces);
    // Bad data and a missing [DONE] are not read errors, so the status stays good.
    EXPECT_TRUE(r.status) << c.name;
    EXPECT_EQ(r.lines, closed) << c.name;
  }
}

TEST(StreamOpenAIToAnthropic, ReadErrorAfterTheClosingEvents) {
  Translated r =
      run({chunk(R"({"content":"a"})")}, false, Error{ErrorKind::network, "connection reset"});
  // The client sees a properly closed message, and the caller still learns of the failure through
  // the status.
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message, "connection reset");
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{"start 0 text", "delta 0 text_delta a", "stop 0",
                                      "message_delta end_turn in=0 out=0", "message_stop"}));
}

TEST(StreamOpenAIToAnthropic, TextAfterToolOpensANewBlock) {
  Translated r = run({chunk(R"({"content":"a"})"), toolPiece(0, "c", "f", "{}"),
                      chunk(R"({"content":"b"})"), kDone});
  // The second text cannot continue block 0, which the tool call has stopped, so it gets index 2.
  // The stop reason is tool_use although text came last: no finish reason was sent, and having
  // seen a tool call decides it.
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{"start 0 text", "delta 0 text_delta a", "stop 0",
                                      "start 1 tool_use c f", "delta 1 input_json_delta {}",
                                      "stop 1", "start 2 text", "delta 2 text_delta b", "stop 2",
                                      "message_delta tool_use in=0 out=0", "message_stop"}));
}

TEST(StreamOpenAIToAnthropic, EmitsEachEventBeforeReadingOn) {
  // Three pieces for three reads, so each count can be tied to the piece read before it.
  FakeSource src({chunk(R"({"content":"a"})"), chunk(R"({"content":"b"})"), kDone});
  std::vector<size_t> emittedAtRead;
  size_t emitted = 0;
  // Notes how many events are out at the moment the translator asks for more input. Holding events
  // back until the end would leave these counts too low.
  src.beforeRead = [&](size_t) { emittedAtRead.push_back(emitted); };
  ASSERT_TRUE(streamOpenAIToAnthropic(
      src, [&](std::string_view, const json::Json&) { emitted++; }, "m", false));
  // Before the first read: message_start and ping. Before the second: the
  // first piece's block start and delta. Before the third: the next delta.
  ASSERT_GE(emittedAtRead.size(), 3u);
  EXPECT_EQ(emittedAtRead[0], 2u);
  EXPECT_EQ(emittedAtRead[1], 4u);
  // The text block is already open, so "b" adds a single delta: 4 + 1 = 5.
  EXPECT_EQ(emittedAtRead[2], 5u);
}

}  // namespace
}  // namespace stash::gateway
