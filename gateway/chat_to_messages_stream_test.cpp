/*
 * Feeds hand-written Anthropic server-sent events through streamAnthropicToOpenAI and checks the
 * OpenAI chunks it emits. The builders return one complete event each as text; a test strings them
 * together as the pieces of a fake source, run drives the translation, and summary shrinks the
 * emitted chunks to lines that can be compared as one list. Tests that care about raw bytes or the
 * moment of emission call the translator themselves.
 */
#include <gtest/gtest.h>

#include "gateway/chat_to_messages.h"
#include "gateway/test_util.h"

namespace stash::gateway {
namespace {

struct Chunks {
  std::vector<nlohmann::json> chunks;
  std::vector<std::string> lines;  // one summary per chunk
  Status status;
};

// One line per chunk: its delta (or finish reason, usage, error) in short.
std::string summary(const nlohmann::json& c) {
  // The order of these checks matters: an error chunk has no choices member, and indexing a const
  // json by a missing key is undefined.
  if (c.contains("error"))
    return "error " + c["error"].dump();
  // The usage chunk has an empty choices list, so it must be caught before choices[0] is read.
  if (c["choices"].empty())
    return "usage " + c["usage"].dump();
  const auto& choice = c["choices"][0];
  EXPECT_EQ(choice["index"], 0);
  if (!choice["finish_reason"].is_null()) {
    EXPECT_EQ(choice["delta"], nlohmann::json::object());
    return "finish " + choice["finish_reason"].get<std::string>();
  }
  // nlohmann::json keeps object keys sorted, so the expected lines have content before role
  // whatever order was emitted.
  return "delta " + choice["delta"].dump();
}

// The model name shown and the time 1700000000 are fixed here; the first test looks for both in
// the chunks. err, if given, is what the source fails with once its pieces are used up.
Chunks run(std::vector<std::string> pieces, bool includeUsage = false,
           std::optional<Error> err = std::nullopt) {
  FakeSource src(std::move(pieces), std::move(err));
  Chunks r;
  r.status = streamAnthropicToOpenAI(
      src, [&](std::string_view data) { r.chunks.push_back(J(std::string(data))); }, "shown",
      1700000000, includeUsage);
  for (const auto& c : r.chunks)
    r.lines.push_back(summary(c));
  return r;
}

std::string ev(const char* name, const std::string& data) {
  return std::string("event: ") + name + "\ndata: " + data + "\n\n";
}

// The 25 input tokens set here are the prompt count in later usage lines, unless a message_delta
// brings a count of its own.
const std::string kStart = ev(
    "message_start",
    R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
    R"("content":[],"model":"claude","stop_reason":null,"usage":{"input_tokens":25,"output_tokens":1}}})");
const std::string kPing = ev("ping", R"({"type":"ping"})");

std::string textDelta(int index, const char* text) {
  return ev("content_block_delta", R"({"type":"content_block_delta","index":)" +
                                       std::to_string(index) +
                                       R"(,"delta":{"type":"text_delta","text":")" + text + "\"}}");
}
std::string blockStart(int index, const std::string& block) {
  return ev("content_block_start", R"({"type":"content_block_start","index":)" +
                                       std::to_string(index) + R"(,"content_block":)" + block +
                                       "}");
}
std::string blockStop(int index) {
  return ev("content_block_stop",
            R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}");
}
// A fragment such as {"q": contains quotes and need not be valid JSON alone, so it is encoded as a
// JSON string before it is inserted.
std::string jsonDelta(int index, const std::string& partial) {
  return ev("content_block_delta", R"({"type":"content_block_delta","index":)" +
                                       std::to_string(index) +
                                       R"(,"delta":{"type":"input_json_delta","partial_json":)" +
                                       nlohmann::json(partial).dump() + "}}");
}
// stop is put between quotes, so an empty one gives "" and not null; usage is inserted as raw
// JSON, so the text null gives a real null.
std::string messageDelta(const char* stop, const char* usage) {
  return ev("message_delta", std::string(R"({"type":"message_delta","delta":{"stop_reason":")") +
                                 stop + R"(","stop_sequence":null},"usage":)" + usage + "}");
}
const std::string kStop = ev("message_stop", R"({"type":"message_stop"})");

// Thirteen events give eight chunks: the ping, the text block's start and both block stops emit
// nothing, and the text after message_stop is ignored.
TEST(StreamAnthropicToOpenAI, TextThenToolUse) {
  Chunks r = run(
      {kStart, kPing, blockStart(0, R"({"type":"text","text":""})"), textDelta(0, "Let "),
       textDelta(0, "me."), blockStop(0),
       blockStart(1, R"({"type":"tool_use","id":"toolu_9","name":"lookup","input":{}})"),
       jsonDelta(1, R"({"q":)"), jsonDelta(1, R"("x"})"), blockStop(1),
       messageDelta("tool_use", R"({"output_tokens":40})"), kStop, textDelta(0, "after the end")},
      true);
  ASSERT_TRUE(r.status);
  // The tool block has index 1 but is tool call 0, as tool calls are numbered apart from blocks.
  // Usage is 25 from message_start plus 40 from message_delta; the 1 output token reported at the
  // start is replaced, not added.
  EXPECT_EQ(
      r.lines,
      (std::vector<std::string>{
          R"(delta {"content":"","role":"assistant"})",
          R"(delta {"content":"Let "})",
          R"(delta {"content":"me."})",
          R"(delta {"tool_calls":[{"function":{"arguments":"","name":"lookup"},"id":"toolu_9","index":0,"type":"function"}]})",
          R"(delta {"tool_calls":[{"function":{"arguments":"{\"q\":"},"index":0}]})",
          R"(delta {"tool_calls":[{"function":{"arguments":"\"x\"}"},"index":0}]})",
          "finish tool_calls",
          R"(usage {"completion_tokens":40,"prompt_tokens":25,"total_tokens":65})",
      }));
  // Every chunk carries the same id and the answer's frame.
  const std::string id = r.chunks[0]["id"];
  // The id is not built from msg_1: 24 characters follow the 9 of the prefix.
  EXPECT_TRUE(id.starts_with("chatcmpl-") && id.size() == 9 + 24) << id;
  for (const auto& c : r.chunks) {
    EXPECT_EQ(c["id"], id);
    EXPECT_EQ(c["object"], "chat.completion.chunk");
    EXPECT_EQ(c["created"], 1700000000);
    EXPECT_EQ(c["model"], "shown");
  }
  EXPECT_EQ(r.chunks[0]["choices"][0]["finish_reason"], nullptr);
}

TEST(StreamAnthropicToOpenAI, ToolCallsNumberedInOrder) {
  // Block indexes 1 and 3; tool-call indexes 0 and 1. A delta for a block
  // that never started counts as call 0.
  Chunks r = run({kStart, blockStart(0, R"({"type":"thinking","thinking":""})"),
                  blockStart(1, R"({"type":"tool_use","id":"a","name":"f","input":{}})"),
                  blockStart(2, R"({"type":"text","text":""})"),
                  blockStart(3, R"({"type":"tool_use","id":"","name":"g","input":{}})"),
                  jsonDelta(3, "{}"), jsonDelta(1, "{}"), jsonDelta(7, "{}"), kStop});
  ASSERT_TRUE(r.status);
  ASSERT_EQ(r.chunks.size(), 6u);
  EXPECT_EQ(r.chunks[1]["choices"][0]["delta"]["tool_calls"][0]["index"], 0);
  // An empty id is passed on empty (left out).
  EXPECT_EQ(
      r.lines[2],
      R"(delta {"tool_calls":[{"function":{"arguments":"","name":"g"},"index":1,"type":"function"}]})");
  // Arguments arrive for blocks 3, 1 and 7 in that order, so the calls are 1, 0 and, for the
  // unknown block, 0.
  EXPECT_EQ(r.chunks[3]["choices"][0]["delta"]["tool_calls"][0]["index"], 1);
  EXPECT_EQ(r.chunks[4]["choices"][0]["delta"]["tool_calls"][0]["index"], 0);
  EXPECT_EQ(r.chunks[5]["choices"][0]["delta"]["tool_calls"][0]["index"], 0);
}

// A signature, a server tool's start, data that is not JSON and an unknown event are skipped
// without ending the stream or failing it. With no message_delta there is no finish chunk either.
TEST(StreamAnthropicToOpenAI, ThinkingAndOtherEvents) {
  Chunks r = run(
      {kStart,
       ev("content_block_delta", R"({"type":"content_block_delta","index":0,)"
                                 R"("delta":{"type":"thinking_delta","thinking":"Hmm."}})"),
       ev("content_block_delta", R"({"type":"content_block_delta","index":0,)"
                                 R"("delta":{"type":"signature_delta","signature":"abc"}})"),
       blockStart(1, R"({"type":"server_tool_use","id":"s","name":"web_search","input":{}})"),
       kPing, blockStop(0), ev("", "{not json"), ev("mystery", R"({"type":"mystery"})"), kStop});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.lines, (std::vector<std::string>{R"(delta {"content":"","role":"assistant"})",
                                               R"(delta {"reasoning_content":"Hmm."})"}));
}

// An input count of 0 in message_delta keeps the 25 from the start (25 + 9 = 34), while 30
// replaces it (30 + 2 = 32). A null usage leaves 0 output tokens, not the 1 from message_start. An
// empty stop reason gives no finish chunk, but the usage chunk still comes.
TEST(StreamAnthropicToOpenAI, FinishReasonsAndUsage) {
  struct Case {
    const char* stop;
    const char* usage;
    const char* wantFinish;
    const char* wantUsage;
  };
  const Case cases[] = {
      {"end_turn", R"({"output_tokens":5})", "finish stop",
       R"(usage {"completion_tokens":5,"prompt_tokens":25,"total_tokens":30})"},
      {"max_tokens", R"({"input_tokens":0,"output_tokens":9})", "finish length",
       R"(usage {"completion_tokens":9,"prompt_tokens":25,"total_tokens":34})"},
      {"tool_use", R"({"input_tokens":30,"output_tokens":2})", "finish tool_calls",
       R"(usage {"completion_tokens":2,"prompt_tokens":30,"total_tokens":32})"},
      {"stop_sequence", "null", "finish stop",
       R"(usage {"completion_tokens":0,"prompt_tokens":25,"total_tokens":25})"},
      {"", R"({"output_tokens":1})", nullptr,
       R"(usage {"completion_tokens":1,"prompt_tokens":25,"total_tokens":26})"},
  };
  for (const auto& c : cases) {
    Chunks r = run({kStart, messageDelta(c.stop, c.usage), kStop}, true);
    ASSERT_TRUE(r.status);
    std::vector<std::string> want = {R"(delta {"content":"","role":"assistant"})"};
    if (c.wantFinish)
      want.push_back(c.wantFinish);
    want.push_back(c.wantUsage);
    EXPECT_EQ(r.lines, want) << c.stop;
  }
  // Without include_usage there is no usage chunk.
  Chunks r = run({kStart, messageDelta("end_turn", R"({"output_tokens":5})"), kStop}, false);
  EXPECT_EQ(r.lines.back(), "finish stop");
}

TEST(StreamAnthropicToOpenAI, ErrorEventEndsTheStream) {
  Chunks r =
      run({kStart, textDelta(0, "par"),
           ev("error",
              R"({"type":"error","error":{"message":"Overloaded","type":"overloaded_error"}})"),
           textDelta(0, "never")});
  // The error travels as a chunk, so the call itself succeeds, and the text that follows it is not
  // translated.
  ASSERT_TRUE(r.status);
  ASSERT_EQ(r.chunks.size(), 3u);
  EXPECT_EQ(r.chunks[2], J(R"({"error":{"type":"overloaded_error","message":"Overloaded"}})"));
  Chunks bare = run({ev("error", R"({"type":"error"})")});
  ASSERT_TRUE(bare.status);
  EXPECT_EQ(bare.lines, std::vector<std::string>{"error null"});
}

// Compares the emitted text itself, since parsing would hide the key order: the input has message
// first, the output has type first.
TEST(StreamAnthropicToOpenAI, ErrorChunkKeepsTypeBeforeMessage) {
  FakeSource src({ev("error", R"({"type":"error","error":{"message":"m","type":"t"}})")});
  std::string data;
  ASSERT_TRUE(streamAnthropicToOpenAI(
      src, [&](std::string_view d) { data = d; }, "x", 1, false));
  EXPECT_EQ(data, R"({"error":{"type":"t","message":"m"}})");
}

TEST(StreamAnthropicToOpenAI, BrokenStreams) {
  // Cut off without message_stop: what arrived is passed on, no error.
  Chunks cut = run({kStart, textDelta(0, "a"), R"(event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"text_)"});
  EXPECT_TRUE(cut.status);
  EXPECT_EQ(cut.lines.size(), 2u);
  // A read error is returned after what arrived.
  Chunks broken = run({kStart, textDelta(0, "a")}, true, Error{ErrorKind::network, "reset"});
  ASSERT_FALSE(broken.status);
  EXPECT_EQ(broken.status.error().message, "reset");
  // Usage was asked for, yet neither a finish nor a usage chunk is made up after the failure.
  EXPECT_EQ(broken.lines.size(), 2u);
}

TEST(StreamAnthropicToOpenAI, EmitsEachChunkBeforeReadingOn) {
  FakeSource src({kStart, textDelta(0, "a"), textDelta(0, "b"), kStop});
  std::vector<size_t> atRead;
  size_t emitted = 0;
  src.beforeRead = [&](size_t) { atRead.push_back(emitted); };
  ASSERT_TRUE(streamAnthropicToOpenAI(
      src, [&](std::string_view) { emitted++; }, "m", 1, false));
  // Nothing is out before the first read, then one more chunk before each further read: the role,
  // "a" and "b". A translator that held chunks back would show lower numbers. The list ends at
  // four entries because reading stops at message_stop.
  EXPECT_EQ(atRead, (std::vector<size_t>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace stash::gateway
