/*
 * Feeds literal JSON through both whole-message translations and compares what comes out with
 * expected JSON. Request tests decode Messages text into an AReq, pass it to anthropicToOpenAI and
 * inspect the chat request or the error. Answer tests decode a chat completion into an OResp, pass
 * it to openAIRespToAnthropic and inspect the record or the text marshalAResp writes from it. The
 * tests share no state, and the larger ones loop over a table in which a new case is just a new
 * row.
 */
#include "gateway/messages_to_chat.h"

#include <gtest/gtest.h>

#include "gateway/test_util.h"

namespace stash::gateway {
namespace {

// One row of the request table. The loop passes "up" as the upstream model on each row, so `want`
// shows "up" whatever model `in` names.
struct ReqCase {
  // Put into each failure message, because all rows run inside one test and the row would
  // otherwise be hard to find.
  const char* name;
  // When true, the result carries chat_template_kwargs with enable_thinking set to true or false
  // according to the request. When false, that member must be missing even if the request enables
  // thinking.
  bool local;
  const char* in;    // Messages request
  // Both sides are parsed before comparison, so spacing and member order are free here. A surplus
  // or missing member still fails: the first row sends metadata, and leaving it out of `want`
  // asserts that it is dropped.
  const char* want;  // chat request
};

// Tool results become messages of their own, so user text collected earlier has to be emitted
// before them: "before", a result "42", "after", "more" give a user message, a tool message and a
// user message "after\nmore". A failed result gains an "Error: " prefix unless its text already
// starts with it, so "timed out" changes and "Error: no such file" does not.
TEST(AnthropicToOpenAI, Requests) {
  // Some rows pin what is left out. A max_tokens of 0 is omitted, since AReq also holds 0 when the
  // member is absent. Server tools and nameless tools are skipped, and once no tool remains the
  // tool choice goes as well. An image without a source yields no part. An empty message list is
  // expected as null, because OReq::messages is not declared alwaysArray as OResp::choices is.
  const ReqCase cases[] = {
      {"scalars", false,
       R"({"model":"claude-x","max_tokens":256,"stream":true,"temperature":0.7,"top_p":0.9,
           "top_k":40,"stop_sequences":["END"],"metadata":{"user_id":"u"},
           "messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"up","max_tokens":256,"stream":true,"stream_options":{"include_usage":true},
           "temperature":0.7,"top_p":0.9,"top_k":40,"stop":["END"],
           "messages":[{"role":"user","content":"hi"}]})"},
      {"zero max_tokens and no stream", false,
       R"({"model":"m","max_tokens":0,"messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"up","messages":[{"role":"user","content":"hi"}]})"},
      {"system list with an image", false,
       R"({"model":"m","max_tokens":5,"system":[{"type":"text","text":"Be brief."},
           {"type":"image","source":{"type":"url","url":"http://x/i.png"}}],
           "messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"up","max_tokens":5,"messages":[
           {"role":"system","content":"Be brief.\n[image omitted]"},
           {"role":"user","content":"hi"}]})"},
      {"assistant turn with thinking, text and two tool uses", false,
       R"({"model":"m","max_tokens":5,"messages":[{"role":"assistant","content":[
           {"type":"thinking","thinking":"let me see","signature":"s"},
           {"type":"text","text":"Checking."},
           {"type":"tool_use","id":"t1","name":"search","input":{"q":"rain"}},
           {"type":"tool_use","id":"t2","name":"now"}]}]})",
       R"({"model":"up","max_tokens":5,"messages":[{"role":"assistant","content":"Checking.",
           "tool_calls":[
             {"id":"t1","type":"function","function":{"name":"search","arguments":"{\"q\":\"rain\"}"}},
             {"id":"t2","type":"function","function":{"name":"now","arguments":"{}"}}]}]})"},
      {"assistant with only tool use has no content", false,
       R"({"model":"m","max_tokens":5,"messages":[{"role":"assistant","content":[
           {"type":"tool_use","id":"t1","name":"now","input":{}}]}]})",
       R"({"model":"up","max_tokens":5,"messages":[{"role":"assistant","tool_calls":[
           {"id":"t1","type":"function","function":{"name":"now","arguments":"{}"}}]}]})"},
      {"assistant with nothing usable", false,
       R"({"model":"m","max_tokens":5,"messages":[{"role":"assistant","content":[
           {"type":"thinking","thinking":"hm"}]}]})",
       R"({"model":"up","max_tokens":5,"messages":[{"role":"assistant","content":""}]})"},
      {"user text, tool result, text keep their order", false,
       R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":[
           {"type":"text","text":"before"},
           {"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"42"}]},
           {"type":"text","text":"after"},{"type":"text","text":"more"}]}]})",
       R"({"model":"up","max_tokens":5,"messages":[
           {"role":"user","content":"before"},
           {"role":"tool","tool_call_id":"t1","content":"42"},
           {"role":"user","content":"after\nmore"}]})"},
      {"user text and images become parts", false,
       R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":[
           {"type":"text","text":"what is this?"},
           {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBOR"}},
           {"type":"image","source":{"type":"url","url":"https://x/y.jpg"}},
           {"type":"image"}]}]})",
       R"({"model":"up","max_tokens":5,"messages":[{"role":"user","content":[
           {"type":"text","text":"what is this?"},
           {"type":"image_url","image_url":{"url":"data:image/png;base64,iVBOR"}},
           {"type":"image_url","image_url":{"url":"https://x/y.jpg"}}]}]})"},
      {"error tool results", false,
       R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":[
           {"type":"tool_result","tool_use_id":"a","is_error":true,"content":"Error: no such file"},
           {"type":"tool_result","tool_use_id":"b","is_error":true,"content":"timed out"},
           {"type":"tool_result","tool_use_id":"c","content":"timed out"}]}]})",
       R"({"model":"up","max_tokens":5,"messages":[
           {"role":"tool","tool_call_id":"a","content":"Error: no such file"},
           {"role":"tool","tool_call_id":"b","content":"Error: timed out"},
           {"role":"tool","tool_call_id":"c","content":"timed out"}]})"},
      {"user turn with nothing usable gives no message", false,
       R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":[
           {"type":"document","source":{"type":"url","url":"u"}}]},
           {"role":"user","content":null}]})",
       R"({"model":"up","max_tokens":5,"messages":null})"},
      {"tools and tool choice", false,
       R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"hi"}],
           "tools":[{"name":"get","description":"fetch","input_schema":{"type":"object",
             "properties":{"u":{"type":"string"}}}},{"name":"bare","type":"custom"},
             {"name":"web_search","type":"web_search_20250305"},{"description":"no name"}],
           "tool_choice":{"type":"tool","name":"get","disable_parallel_tool_use":true}})",
       R"({"model":"up","max_tokens":5,"messages":[{"role":"user","content":"hi"}],
           "tools":[{"type":"function","function":{"name":"get","description":"fetch",
             "parameters":{"type":"object","properties":{"u":{"type":"string"}}}}},
             {"type":"function","function":{"name":"bare",
             "parameters":{"type":"object","properties":{}}}}],
           "tool_choice":{"type":"function","function":{"name":"get"}},
           "parallel_tool_calls":false})"},
      {"only a server tool: tool choice dropped too", false,
       R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"hi"}],
           "tools":[{"name":"web_search","type":"web_search_20250305"}],
           "tool_choice":{"type":"any"}})",
       R"({"model":"up","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})"},
      {"malformed tool choice ignored", false,
       R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"hi"}],
           "tools":[{"name":"f"}],"tool_choice":"any"})",
       R"({"model":"up","max_tokens":5,"messages":[{"role":"user","content":"hi"}],
           "tools":[{"type":"function","function":{"name":"f",
             "parameters":{"type":"object","properties":{}}}}]})"},
      {"local route with thinking", true,
       R"({"model":"m","max_tokens":5,"thinking":{"type":"enabled","budget_tokens":1024},
           "messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"up","max_tokens":5,"messages":[{"role":"user","content":"hi"}],
           "chat_template_kwargs":{"enable_thinking":true}})"},
      {"local route without thinking", true,
       R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"up","max_tokens":5,"messages":[{"role":"user","content":"hi"}],
           "chat_template_kwargs":{"enable_thinking":false}})"},
      {"cloud route never gets template switches", false,
       R"({"model":"m","max_tokens":5,"thinking":{"type":"enabled"},
           "messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"up","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})"},
  };
  for (const auto& c : cases) {
    auto req = json::read<AReq>(c.in);
    // A failed ASSERT leaves the test function, which protects the dereference below but also
    // means that later rows do not run.
    ASSERT_TRUE(req) << c.name << ": " << req.error().message;
    auto got = anthropicToOpenAI("up", c.local, *req);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    // Tool-call arguments are JSON inside a string, so for them the exact text counts: the compact
    // {"q":"rain"} would not match a version with spaces. EXPECT lets the remaining rows run after
    // a mismatch.
    EXPECT_EQ(J(json::encode(*got)), J(c.want)) << c.name;
  }
}

// Covers the choices that map to a plain string, in particular "any", which becomes "required". A
// type the translation does not know is left out and the request still succeeds.
TEST(AnthropicToOpenAI, ToolChoiceKinds) {
  struct Case {
    // Spliced into the request text as it stands, so it must be a complete JSON value.
    const char* choice;
    // JSON text too, which is why an expected string carries its own inner quotes.
    const char* want;  // nullptr: no tool_choice
  };
  const Case cases[] = {{R"({"type":"any"})", R"("required")"},
                        {R"({"type":"auto"})", R"("auto")"},
                        {R"({"type":"none"})", R"("none")"},
                        {R"({"type":"something_new"})", nullptr}};
  for (const auto& c : cases) {
    // The tool "f" is needed: with no usable tool the choice is dropped whatever its type, and the
    // rows expecting a value would fail. The empty message list is accepted.
    std::string in =
        std::string(R"({"model":"m","max_tokens":5,"messages":[],"tools":[{"name":"f"}],
        "tool_choice":)") +
        c.choice + "}";
    auto req = json::read<AReq>(in);
    ASSERT_TRUE(req);
    auto got = anthropicToOpenAI("up", false, *req);
    ASSERT_TRUE(got);
    // An absent choice is tested with empty() on the raw member, the state in which omitEmpty
    // keeps it out of the encoded request.
    if (c.want)
      EXPECT_EQ(J(got->toolChoice), J(c.want)) << c.choice;
    else
      EXPECT_TRUE(got->toolChoice.empty()) << c.choice;
  }
}

// The inputs are the kinds of content eachBlock refuses: a number and an object, which are neither
// text nor list, and a list whose block has a boolean where a string belongs.
TEST(AnthropicToOpenAI, BadContentIsAnError) {
  for (const char* content : {"42", R"({"type":"text"})", R"([{"type":"text","text":false}])"}) {
    // A good message comes first, so the error has to come from a later one and must fail the
    // whole request instead of returning the part already translated.
    std::string in = std::string(R"({"model":"m","max_tokens":5,"messages":[
        {"role":"user","content":"fine"},{"role":"user","content":)") +
                     content + "}]}";
    auto req = json::read<AReq>(in);
    // Reading succeeds even with bad content, because AMsg::content is a raw member that takes any
    // JSON value. The fault can only show up when the translation decodes the blocks.
    ASSERT_TRUE(req) << content;
    auto got = anthropicToOpenAI("up", false, *req);
    ASSERT_FALSE(got) << content;
    // Only the prefix is pinned; what follows it varies with the input.
    EXPECT_TRUE(got.error().message.starts_with("message content: ")) << got.error().message;
  }
}

// Exercises the way back, from a chat completion to the message a client receives. The model is
// expected to be the name passed in, "shown", even where the completion says "up".
TEST(OpenAIRespToAnthropic, Answers) {
  struct Case {
    const char* name;
    // Decides what happens to reasoning_content: when true it becomes a thinking block ahead of
    // the text, with an empty signature; when false it is dropped.
    bool thinking;
    // Most rows leave out usage, which must then come out as zero counts and not as a missing
    // member.
    const char* in;    // chat completion
    const char* want;  // Anthropic message as written, without its id
  };
  // The tool row finishes with "stop" yet expects "tool_use", since the presence of calls
  // outweighs that reason. Its arguments follow parseArgs: "{\"a\":1}" gives the object, "" gives
  // {} and "oops" gives {"_raw":"oops"}. Text parts "a" and "b" join to "ab" with no separator,
  // unlike the newline used for request text.
  const Case cases[] = {
      {"text with usage", false,
       R"({"id":"x","object":"chat.completion","created":1,"model":"up","choices":[{"index":0,
           "message":{"role":"assistant","content":"Hello."},"finish_reason":"stop"}],
           "usage":{"prompt_tokens":9,"completion_tokens":2,"total_tokens":11}})",
       R"({"type":"message","role":"assistant","model":"shown","content":[
           {"type":"text","text":"Hello."}],"stop_reason":"end_turn","stop_sequence":null,
           "usage":{"input_tokens":9,"output_tokens":2}})"},
      {"reasoning kept when thinking was asked", true,
       R"({"choices":[{"message":{"role":"assistant","content":"4","reasoning_content":"2+2"},
           "finish_reason":"length"}]})",
       R"({"type":"message","role":"assistant","model":"shown","content":[
           {"type":"thinking","thinking":"2+2","signature":""},{"type":"text","text":"4"}],
           "stop_reason":"max_tokens","stop_sequence":null,
           "usage":{"input_tokens":0,"output_tokens":0}})"},
      {"reasoning dropped otherwise", false,
       R"({"choices":[{"message":{"role":"assistant","content":"4","reasoning_content":"2+2"},
           "finish_reason":"stop"}]})",
       R"({"type":"message","role":"assistant","model":"shown","content":[
           {"type":"text","text":"4"}],"stop_reason":"end_turn","stop_sequence":null,
           "usage":{"input_tokens":0,"output_tokens":0}})"},
      {"content parts run together", false,
       R"({"choices":[{"message":{"role":"assistant","content":[{"type":"text","text":"a"},
           {"type":"text","text":"b"}]},"finish_reason":"stop"}]})",
       R"({"type":"message","role":"assistant","model":"shown","content":[
           {"type":"text","text":"ab"}],"stop_reason":"end_turn","stop_sequence":null,
           "usage":{"input_tokens":0,"output_tokens":0}})"},
      {"tool calls, stop reason from the calls", false,
       R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[
           {"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},
           {"id":"call_2","type":"function","function":{"name":"g","arguments":""}},
           {"id":"call_3","type":"function","function":{"name":"h","arguments":"oops"}}]},
           "finish_reason":"stop"}]})",
       R"({"type":"message","role":"assistant","model":"shown","content":[
           {"type":"tool_use","id":"call_1","name":"f","input":{"a":1}},
           {"type":"tool_use","id":"call_2","name":"g","input":{}},
           {"type":"tool_use","id":"call_3","name":"h","input":{"_raw":"oops"}}],
           "stop_reason":"tool_use","stop_sequence":null,
           "usage":{"input_tokens":0,"output_tokens":0}})"},
      {"function_call finish", false,
       R"({"choices":[{"message":{"role":"assistant","content":"x"},
           "finish_reason":"function_call"}]})",
       R"({"type":"message","role":"assistant","model":"shown","content":[
           {"type":"text","text":"x"}],"stop_reason":"tool_use","stop_sequence":null,
           "usage":{"input_tokens":0,"output_tokens":0}})"},
      {"no choices", false, R"({"id":"x","choices":[]})",
       R"({"type":"message","role":"assistant","model":"shown","content":[],
           "stop_reason":"end_turn","stop_sequence":null,
           "usage":{"input_tokens":0,"output_tokens":0}})"},
  };
  for (const auto& c : cases) {
    auto resp = json::read<OResp>(c.in);
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().message;
    nlohmann::json got = J(marshalAResp(openAIRespToAnthropic("shown", c.thinking, *resp)));
    // The default turns a missing id into an empty string, so the check below reports it with the
    // row's name.
    std::string id = got.value("id", "");
    // 28 is the 4 characters of "msg_" plus the 24 hex digits randID makes from 12 bytes.
    EXPECT_TRUE(id.starts_with("msg_") && id.size() == 28) << c.name << ": " << id;
    // The id is random and cannot appear in `want`, so it is removed before the exact comparison.
    got.erase("id");
    EXPECT_EQ(got, J(c.want)) << c.name;
  }
}

// The completion also lacks content and finish_reason, so this shows that a call alone is enough
// for a valid answer.
TEST(OpenAIRespToAnthropic, ToolCallWithoutIdGetsOne) {
  auto resp = json::read<OResp>(R"({"choices":[{"message":{"tool_calls":[
      {"type":"function","function":{"name":"f","arguments":"{}"}}]}}]})");
  ASSERT_TRUE(resp);
  AResp a = openAIRespToAnthropic("m", false, *resp);
  // Guards the indexing below, and shows that absent content adds no empty text block beside the
  // call.
  ASSERT_EQ(a.content.size(), 1u);
  EXPECT_TRUE(a.content[0].id.starts_with("toolu_")) << a.content[0].id;
  // 6 characters of "toolu_" plus 24 hex digits.
  EXPECT_EQ(a.content[0].id.size(), 30u);
  // With no finish reason given, the value can only come from the call: stopReasonOf("", true) is
  // "tool_use".
  EXPECT_EQ(a.stopReason, "tool_use");
}

// Builds the answer by hand to reach blocks that the translation tests above do not produce, such
// as one with a stray field or an unlisted type.
TEST(MarshalAResp, EachBlockHasExactlyItsKeys) {
  // Usage and stopSequence keep their defaults, which must be written as zero counts and as null.
  AResp a;
  a.id = "msg_1";
  a.type = "message";
  a.role = "assistant";
  a.model = "m";
  a.stopReason = "end_turn";
  // Dereferences without a check, so each literal passed in has to decode as an ABlock.
  auto block = [](const char* doc) { return *json::read<ABlock>(doc); };
  // In turn: the stray id must vanish while the empty text stays, the thinking block gains an
  // empty signature, the tool use without input gains {}, the given input is kept, and the
  // redacted_thinking block is not written at all.
  a.content = {block(R"({"type":"text","text":"","id":"stray"})"),
               block(R"({"type":"thinking","thinking":"t"})"),
               block(R"({"type":"tool_use","id":"t","name":"n"})"),
               block(R"({"type":"tool_use","id":"u","name":"n","input":{"z":1,"a":2}})"),
               block(R"({"type":"redacted_thinking","data":"x"})")};
  // Kept as text because the parsed comparison cannot see member order; the search further down
  // needs "z" still ahead of "a".
  std::string text = marshalAResp(a);
  EXPECT_EQ(J(text), J(R"({"id":"msg_1","type":"message","role":"assistant","model":"m",
      "content":[{"type":"text","text":""},{"type":"thinking","thinking":"t","signature":""},
        {"type":"tool_use","id":"t","name":"n","input":{}},
        {"type":"tool_use","id":"u","name":"n","input":{"z":1,"a":2}}],
      "stop_reason":"end_turn","stop_sequence":null,
      "usage":{"input_tokens":0,"output_tokens":0}})"));
  // The tool's input is written back as it came.
  EXPECT_NE(text.find(R"({"z":1,"a":2})"), std::string::npos) << text;
  // An empty message still has a content list.
  EXPECT_EQ(J(marshalAResp(AResp{}))["content"], nlohmann::json::array());
}

}  // namespace
}  // namespace stash::gateway
