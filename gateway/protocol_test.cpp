/*
 * Pins the behaviour of the protocol helpers and of the JSON records that carry requests, replies
 * and stream chunks. The helper tests run tables of input and expected output, where a null
 * pointer stands for an absent member or an expected error. The record tests read a whole document
 * into a type, encode it again and compare the two, then check what an empty record writes. No
 * state passes from one test to another.
 */
#include "gateway/protocol.h"

#include <gtest/gtest.h>

#include <set>

#include "gateway/test_util.h"

namespace stash::gateway {
namespace {

TEST(RandID, PrefixAndTwentyFourHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    std::string id = randID("toolu_");
    ASSERT_EQ(id.size(), 6u + 24u) << id;
    EXPECT_EQ(id.substr(0, 6), "toolu_");
    // The search starts at index 6 to skip the prefix, whose "t", "o" and "_" are not hex digits.
    // An upper-case digit would fail here too.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 50 means that no id came up twice.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ParseArgs, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Blank input becomes an empty object and an object passes through. Other input, whether valid
  // JSON of another kind or broken text, is kept as a string under "_raw" after trimming: the row
  // with a cut-off object loses its outer spaces but keeps its text.
  const Case cases[] = {
      {"", "{}"},
      {" \n\t", "{}"},
      {R"({"q":"x","n":[1,2]})", R"({"q":"x","n":[1,2]})"},
      {"  {\"a\":1}  ", R"({"a":1})"},
      {"[1,2]", R"({"_raw":"[1,2]"})"},
      {R"("text")", R"({"_raw":"\"text\""})"},
      {" {\"a\": ", R"({"_raw":"{\"a\":"})"},
      {"not json", R"({"_raw":"not json"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(J(parseArgs(c.in)), J(c.want)) << c.in;
}

TEST(ParseArgs, KeepsMemberOrder) {
  // The text itself is compared, because equality of nlohmann::json objects does not depend on the
  // order in which members were written.
  EXPECT_EQ(rawText(parseArgs(R"({"z":1,"a":2})")), R"({"z":1,"a":2})");
}

json::Raw rawOf(const char* text) {
  // A null pointer gives a default Raw, a member that was not sent, while the text "null" gives a
  // JSON null that is present. BlocksOf runs both and expects the same result.
  if (!text)
    return {};
  return json::Raw{nodeOf(J(text)).toJson()};
}

TEST(BlocksOf, Content) {
  struct Case {
    const char* content;     // nullptr: absent
    const char* wantBlocks;  // nullptr: an error
    const char* wantText;
  };
  // A string becomes one text block, and an empty string still gives one, though its empty text is
  // left out when encoded. In the mixed list the image turns into a placeholder line, the thinking
  // block adds nothing to the text, and the parts are joined by newlines. Member names match in
  // any case, but a text of the wrong type is an error.
  const Case cases[] = {
      {nullptr, "[]", ""},
      {"null", "[]", ""},
      {R"("hello")", R"([{"type":"text","text":"hello"}])", "hello"},
      {R"("")", R"([{"type":"text"}])", ""},
      {R"([{"type":"text","text":"a"},{"type":"image","source":{"type":"url","url":"u"}},
           {"type":"thinking","thinking":"t"},{"type":"text","text":"b"}])",
       R"([{"type":"text","text":"a"},{"type":"image","source":{"type":"url","url":"u"}},
           {"type":"thinking","thinking":"t"},{"type":"text","text":"b"}])",
       "a\n[image omitted]\nb"},
      {R"([{"TYPE":"text","Text":"mixed case"}])", R"([{"type":"text","text":"mixed case"}])",
       "mixed case"},
      {"42", nullptr, ""},
      {R"({"type":"text","text":"not a list"})", nullptr, ""},
      {R"([{"type":"text","text":7}])", nullptr, ""},
  };
  for (const auto& c : cases) {
    json::Raw content = rawOf(c.content);
    auto got = blocksOf(content);
    const char* label = c.content ? c.content : "(absent)";
    if (!c.wantBlocks) {
      EXPECT_FALSE(got) << label;
    } else {
      ASSERT_TRUE(got) << label << ": " << got.error().message;
      // It must start as an array: a default nlohmann::json is null, which would not equal the
      // "[]" expected for absent content.
      nlohmann::json blocks = nlohmann::json::array();
      for (const auto& b : *got)
        blocks.push_back(J(json::encode(b)));
      EXPECT_EQ(blocks, J(c.wantBlocks)) << label;
    }
    // Error rows are checked here as well: where blocksOf fails, textOf gives an empty string.
    EXPECT_EQ(textOf(content), c.wantText) << label;
  }
}

TEST(ThinkingEnabled, Cases) {
  struct Case {
    const char* thinking;
    bool want;
  };
  // Only an object whose type is "enabled" or "adaptive" counts. A budget without a type, a bare
  // string and a boolean all mean false, not an error.
  const Case cases[] = {{nullptr, false},
                        {R"({"type":"enabled","budget_tokens":1024})", true},
                        {R"({"type":"adaptive"})", true},
                        {R"({"type":"disabled"})", false},
                        {R"({"budget_tokens":1024})", false},
                        {R"("enabled")", false},
                        {"true", false}};
  for (const auto& c : cases) {
    AReq req;
    req.thinking = rawOf(c.thinking);
    EXPECT_EQ(thinkingEnabled(req), c.want) << (c.thinking ? c.thinking : "(absent)");
  }
}

TEST(StopReasons, BothWays) {
  EXPECT_EQ(stopReasonOf("length", false), "max_tokens");
  EXPECT_EQ(stopReasonOf("tool_calls", false), "tool_use");
  EXPECT_EQ(stopReasonOf("function_call", false), "tool_use");
  EXPECT_EQ(stopReasonOf("stop", false), "end_turn");
  // The same "stop" gives "tool_use" once the second argument is true, so that argument outweighs
  // the plain ending.
  EXPECT_EQ(stopReasonOf("stop", true), "tool_use");
  EXPECT_EQ(stopReasonOf("", false), "end_turn");
  EXPECT_EQ(finishReasonOf("tool_use"), "tool_calls");
  EXPECT_EQ(finishReasonOf("max_tokens"), "length");
  EXPECT_EQ(finishReasonOf("end_turn"), "stop");
  // The mapping loses detail: "end_turn" and "stop_sequence" both become "stop", which maps back
  // to "end_turn".
  EXPECT_EQ(finishReasonOf("stop_sequence"), "stop");
}

// Each record read from a full document and written back gives the same
// document: every member name is spelled as the protocol spells it.
template <class T>
void roundTrip(const char* doc) {
  auto got = json::read<T>(doc);
  // A failed ASSERT leaves only this function, so the caller's remaining documents still run.
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(J(json::encode(*got)), J(doc));
}

TEST(Records, RoundTrip) {
  roundTrip<AReq>(R"({
    "model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]},
      {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"f","input":{"z":1,"a":[true]}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok","is_error":true},
        {"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}},
        {"type":"thinking","thinking":"hm","signature":"sig"}]}],
    "system":"be brief","max_tokens":100,"stream":true,"temperature":0.5,"top_p":0.9,"top_k":40,
    "stop_sequences":["X"],"tools":[{"name":"f","description":"d","input_schema":{"type":"object"},
      "type":"custom"}],"tool_choice":{"type":"auto"},"thinking":{"type":"enabled","budget_tokens":2048},
    "metadata":{"user_id":"u"}})");
  // The null stop_sequence has to come back as an explicit null, not as a missing member.
  roundTrip<AResp>(R"({"id":"msg_1","type":"message","role":"assistant","model":"m",
    "content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn","stop_sequence":null,
    "usage":{"input_tokens":3,"output_tokens":4}})");
  // The assistant message has no content and must not gain one. The two false values must survive,
  // since false differs from absent here.
  roundTrip<OReq>(R"({"model":"m","messages":[{"role":"assistant",
      "tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}],
      "reasoning_content":"r"},{"role":"tool","content":"x","tool_call_id":"c1","name":"f"}],
    "max_tokens":10,"stream":true,"stream_options":{"include_usage":true},"temperature":0.2,
    "top_p":1,"top_k":5,"stop":["a","b"],"tools":[{"type":"function","function":{"name":"f",
    "description":"d","parameters":{"type":"object"}}}],"tool_choice":"auto",
    "parallel_tool_calls":false,"chat_template_kwargs":{"enable_thinking":false}})");
  roundTrip<OResp>(R"({"id":"c","object":"chat.completion","created":1700000000,"model":"m",
    "choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],
    "usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");
  // Empty content and arguments strings stay in a delta, unlike the empty text of a block in
  // BlocksOf.
  roundTrip<OChunk>(R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m",
    "choices":[{"index":0,"delta":{"role":"assistant","content":"","reasoning_content":"r",
      "tool_calls":[{"index":1,"id":"x","type":"function","function":{"name":"f","arguments":""}}]},
      "finish_reason":null}]})");
}

TEST(Records, EmptyMembersLeftOut) {
  // What a client never sent is not invented on the way out.
  EXPECT_EQ(J(json::encode(AReq{})), J(R"({"model":"","messages":null,"max_tokens":0})"));
  // The model and the null messages are written even when empty, but a zero max_tokens appears
  // only for AReq.
  EXPECT_EQ(J(json::encode(OReq{})), J(R"({"model":"","messages":null})"));
  EXPECT_EQ(J(json::encode(ABlock{})), J(R"({"type":""})"));
  // A usage chunk keeps an empty list of choices, as clients iterate it.
  OChunk c;
  c.usage = OUsage{1, 2, 3};
  EXPECT_EQ(J(json::encode(c))["choices"], nlohmann::json::array());
}

}  // namespace
}  // namespace stash::gateway
