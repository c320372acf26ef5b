/*
 * Checks the translation of whole requests and answers: openAIToAnthropic from chat request to
 * Messages request, openAIContentText for the text inside content, and anthropicRespToOpenAI from
 * message back to chat completion. The larger tests run tables of input and expected output,
 * compared as parsed JSON so that spacing and key order do not count, while a missing or extra
 * member does. Key order is checked apart, on the raw text of a tool choice.
 */
#include "gateway/chat_to_messages.h"

#include <gtest/gtest.h>

#include "gateway/test_util.h"

namespace stash::gateway {
namespace {

// Limits and sampling: with no limit given, max_tokens is 4096; max_tokens 7 beats
// max_completion_tokens 500, which counts when it stands alone. A temperature of 1.5 becomes 1,
// and 0.25 stays. A lone stop text becomes a list of one, and a stop list with a number in it is
// left out without failing the request.
TEST(OpenAIToAnthropic, Requests) {
  // Content: a plain text becomes a list with one text block. A base64 data: URL is split into its
  // media type and the data after the comma, while an https URL stays a URL. Audio parts and a
  // text part whose text is a number are dropped. A tool result keeps its texts and loses its
  // images.
  struct Case {
    const char* name;
    const char* in;    // chat request
    const char* want;  // Messages request
  };
  // Turns: neighbouring user messages merge, and tool results count as user, so results c1 and c2
  // and the text "Thanks." become three blocks of one message. An assistant message with nothing
  // but reasoning is skipped, which lets the users around it merge. An empty user message is not
  // written either, yet it still parts the assistant messages around it. System and developer
  // texts are joined by an empty line, the parts within one by a line break: "One.\n\nTwo\nparts."
  const Case cases[] = {
      {"defaults", R"({"model":"gpt","messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"up","max_tokens":4096,"messages":[{"role":"user","content":[
           {"type":"text","text":"hi"}]}]})"},
      {"max_completion_tokens, temperature capped", R"({"model":"gpt","max_completion_tokens":500,
           "temperature":1.5,"top_p":0.5,"stream":true,"stream_options":{"include_usage":true},
           "messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"up","max_tokens":500,"stream":true,"temperature":1,"top_p":0.5,
           "messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})"},
      {"max_tokens wins, low temperature kept", R"({"max_tokens":7,"max_completion_tokens":500,
           "temperature":0.25,"messages":[]})",
       R"({"model":"up","max_tokens":7,"temperature":0.25,"messages":null})"},
      {"stop as text", R"({"stop":"END","messages":[]})",
       R"({"model":"up","max_tokens":4096,"stop_sequences":["END"],"messages":null})"},
      {"stop as list", R"({"stop":["a","b"],"messages":[]})",
       R"({"model":"up","max_tokens":4096,"stop_sequences":["a","b"],"messages":null})"},
      {"unreadable stop", R"({"stop":[1],"messages":[]})",
       R"({"model":"up","max_tokens":4096,"messages":null})"},
      {"a whole conversation with tools", R"({"messages":[
           {"role":"system","content":"Be brief."},
           {"role":"user","content":"Weather and time?"},
           {"role":"assistant","content":"Checking.","reasoning_content":"hidden","tool_calls":[
             {"id":"c1","type":"function","function":{"name":"weather","arguments":"{\"city\":\"Oslo\"}"}},
             {"id":"c2","type":"function","function":{"name":"time","arguments":""}}]},
           {"role":"tool","tool_call_id":"c1","content":"rain"},
           {"role":"tool","tool_call_id":"c2","content":[{"type":"text","text":"noon"}]},
           {"role":"user","content":"Thanks."}]})",
       R"({"model":"up","max_tokens":4096,"system":"Be brief.","messages":[
           {"role":"user","content":[{"type":"text","text":"Weather and time?"}]},
           {"role":"assistant","content":[{"type":"text","text":"Checking."},
             {"type":"tool_use","id":"c1","name":"weather","input":{"city":"Oslo"}},
             {"type":"tool_use","id":"c2","name":"time","input":{}}]},
           {"role":"user","content":[
             {"type":"tool_result","tool_use_id":"c1","content":"rain"},
             {"type":"tool_result","tool_use_id":"c2","content":"noon"},
             {"type":"text","text":"Thanks."}]}]})"},
      {"system and developer texts joined", R"({"messages":[{"role":"system","content":"One."},
           {"role":"developer","content":[{"type":"text","text":"Two"},{"type":"text","text":"parts."}]},
           {"role":"user","content":"hi"}]})",
       R"({"model":"up","max_tokens":4096,"system":"One.\n\nTwo\nparts.","messages":[
           {"role":"user","content":[{"type":"text","text":"hi"}]}]})"},
      {"empty assistant skipped, so users merge", R"({"messages":[{"role":"user","content":"a"},
           {"role":"assistant","content":"","reasoning_content":"r"},{"role":"user","content":"b"},
           {"role":"critic","content":"ignored"},{"role":"user","content":null}]})",
       R"({"model":"up","max_tokens":4096,"messages":[{"role":"user","content":[
           {"type":"text","text":"a"},{"type":"text","text":"b"}]}]})"},
      {"an empty user message still ends the assistant turn", R"({"messages":[
           {"role":"assistant","content":"a"},{"role":"user","content":[]},
           {"role":"assistant","content":"b"}]})",
       R"({"model":"up","max_tokens":4096,"messages":[
           {"role":"assistant","content":[{"type":"text","text":"a"}]},
           {"role":"assistant","content":[{"type":"text","text":"b"}]}]})"},
      {"arguments that are not an object", R"({"messages":[{"role":"assistant","tool_calls":[
           {"id":"","function":{"name":"f","arguments":"[1,2]"}}]}]})",
       R"({"model":"up","max_tokens":4096,"messages":[{"role":"assistant","content":[
           {"type":"tool_use","name":"f","input":{"_raw":"[1,2]"}}]}]})"},
      {"image parts", R"({"messages":[{"role":"user","content":[
           {"type":"text","text":"look"},
           {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9j/4AAQ"}},
           {"type":"image_url","image_url":{"url":"data:image/svg+xml,%3Csvg%3E"}},
           {"type":"image_url","image_url":{"url":"https://example.org/a.png"}},
           {"type":"input_audio","input_audio":{"data":"x"}},
           {"type":"text","text":7}]}]})",
       R"({"model":"up","max_tokens":4096,"messages":[{"role":"user","content":[
           {"type":"text","text":"look"},
           {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j/4AAQ"}},
           {"type":"image","source":{"type":"base64","media_type":"image/svg+xml","data":"%3Csvg%3E"}},
           {"type":"image","source":{"type":"url","url":"https://example.org/a.png"}}]}]})"},
      {"tool texts drop images", R"({"messages":[{"role":"tool","tool_call_id":"c","content":[
           {"type":"image_url","image_url":{"url":"https://x/y.png"}},{"type":"text","text":"done"}]}]})",
       R"({"model":"up","max_tokens":4096,"messages":[{"role":"user","content":[
           {"type":"tool_result","tool_use_id":"c","content":"done"}]}]})"},
      {"tools", R"({"messages":[],"tools":[
           {"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object",
             "properties":{"a":{"type":"string"}},"required":["a"]}}},
           {"type":"other","function":{"name":"g"}}]})",
       R"({"model":"up","max_tokens":4096,"messages":null,"tools":[
           {"name":"f","description":"d","input_schema":{"type":"object",
             "properties":{"a":{"type":"string"}},"required":["a"]}},
           {"name":"g","input_schema":{"type":"object","properties":{}}}]})"},
  };
  for (const auto& c : cases) {
    // Tool-call arguments are text in the chat request and an object in the Messages request: the
    // city text is parsed, an empty text becomes {}, and "[1,2]", which is no object, is kept as
    // text under _raw. A tool without parameters gets an object schema with no properties.
    auto got = openAIToAnthropic(c.in, "up");
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(J(json::encode(*got)), J(c.want)) << c.name;
  }
}

// A parallel_tool_calls of false adds its member to a choice that was understood; alone it gives
// no tool_choice, and true adds nothing. A choice that cannot be used, such as 42, an unknown word
// or a function without a name, is dropped and the request still succeeds.
TEST(OpenAIToAnthropic, ToolChoice) {
  struct Case {
    // Written without braces or a leading comma, since it is pasted in after the tools list.
    const char* extra;  // members added to a request with one tool
    const char* want;   // nullptr: no tool_choice
  };
  const Case cases[] = {
      {R"("tool_choice":"auto")", R"({"type":"auto"})"},
      {R"("tool_choice":"none")", R"({"type":"none"})"},
      {R"("tool_choice":"required")", R"({"type":"any"})"},
      {R"("tool_choice":"required","parallel_tool_calls":false)",
       R"({"type":"any","disable_parallel_tool_use":true})"},
      {R"("tool_choice":"auto","parallel_tool_calls":true)", R"({"type":"auto"})"},
      {R"("tool_choice":{"type":"function","function":{"name":"f"}},"parallel_tool_calls":false)",
       R"({"type":"tool","name":"f","disable_parallel_tool_use":true})"},
      {R"("tool_choice":{"type":"function","function":{}})", nullptr},
      {R"("tool_choice":"sometimes")", nullptr},
      {R"("tool_choice":42)", nullptr},
      {R"("parallel_tool_calls":false)", nullptr},
  };
  for (const auto& c : cases) {
    std::string in =
        std::string(R"({"messages":[],"tools":[{"type":"function","function":{"name":"f"}}],)") +
        c.extra + "}";
    auto got = openAIToAnthropic(in, "up");
    ASSERT_TRUE(got) << c.extra << ": " << got.error().message;
    if (c.want)
      EXPECT_EQ(J(got->toolChoice), J(c.want)) << c.extra;
    else
      EXPECT_TRUE(got->toolChoice.empty()) << c.extra;
  }
  // Without tools there is nothing to choose from.
  auto got = openAIToAnthropic(R"({"messages":[],"tool_choice":"required"})", "up");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->toolChoice.empty());
  // Written with sorted keys.
  got = openAIToAnthropic(R"({"messages":[],"tools":[{"function":{"name":"f"}}],
      "tool_choice":{"function":{"name":"f"}},"parallel_tool_calls":false})",
                          "up");
  ASSERT_TRUE(got);
  // Compared as text, since parsing would hide the order. This choice has no type member: the
  // function's name is enough to pick the tool.
  EXPECT_EQ(rawText(got->toolChoice),
            R"({"disable_parallel_tool_use":true,"name":"f","type":"tool"})");
}

// A wrong type in these members fails the whole request, unlike a bad stop or tool_choice, which
// is dropped. The last one gives arguments as an object, where the chat format has text.
TEST(OpenAIToAnthropic, UnreadableRequests) {
  for (const char* in :
       {"{", "[1]", R"({"messages":"hi"})", R"({"messages":[{"role":1}]})",
        R"({"max_tokens":"many"})",
        R"({"messages":[{"role":"assistant","tool_calls":[{"function":{"arguments":{}}}]}]})"}) {
    auto got = openAIToAnthropic(in, "up");
    ASSERT_FALSE(got) << in;
    EXPECT_FALSE(got.error().message.empty()) << in;
  }
}

// Text parts are joined by a line break, and an image between them leaves no gap: a, image, b
// gives "a\nb".
TEST(OpenAIContentText, JoinsTextsDropsImages) {
  auto raw = [](const char* doc) { return json::Raw{nodeOf(J(doc)).toJson()}; };
  EXPECT_EQ(openAIContentText(raw(R"("plain")")), "plain");
  EXPECT_EQ(openAIContentText(raw(R"([{"type":"text","text":"a"},
      {"type":"image_url","image_url":{"url":"u"}},{"type":"text","text":"b"}])")),
            "a\nb");
  EXPECT_EQ(openAIContentText(raw("null")), "");
  // Content that is neither text nor a list gives an empty text, not an error; so do null and an
  // unset Raw.
  EXPECT_EQ(openAIContentText(raw(R"({"type":"text","text":"not a list"})")), "");
  EXPECT_EQ(openAIContentText(json::Raw{}), "");
}

// The id swaps its msg_ prefix for chatcmpl-; an id without that prefix is kept whole after it,
// and msg_ alone leaves just chatcmpl-. Text blocks are joined with nothing between them, "Hel"
// and "lo" to "Hello", unlike the line break that openAIContentText puts in. Thinking is left out.
TEST(AnthropicRespToOpenAI, Answers) {
  struct Case {
    const char* name;
    const char* in;    // Anthropic message
    // Its content is null when there are tool calls but no text, and "" when there is neither.
    const char* want;  // chat completion
  };
  // Both end_turn and stop_sequence become stop. max_tokens becomes length even when the message
  // holds a tool use, so finish_reason alone does not tell whether there are tool calls.
  const Case cases[] = {
      {"text", R"({"id":"msg_01abc","type":"message","role":"assistant","model":"claude",
           "content":[{"type":"thinking","thinking":"hm","signature":"s"},{"type":"text","text":"Hel"},
             {"type":"text","text":"lo"}],"stop_reason":"end_turn","usage":{"input_tokens":10,
             "output_tokens":3}})",
       R"({"id":"chatcmpl-01abc","object":"chat.completion","created":1700000000,"model":"shown",
           "choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},
             "finish_reason":"stop"}],
           "usage":{"prompt_tokens":10,"completion_tokens":3,"total_tokens":13}})"},
      {"only a tool use", R"({"id":"msg_x","content":[{"type":"tool_use","id":"toolu_1",
           "name":"f","input":{"a":[1]}}],"stop_reason":"tool_use"})",
       R"({"id":"chatcmpl-x","object":"chat.completion","created":1700000000,"model":"shown",
           "choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[
             {"id":"toolu_1","type":"function","function":{"name":"f","arguments":"{\"a\":[1]}"}}]},
             "finish_reason":"tool_calls"}],
           "usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"},
      {"text and a tool use without input, cut short", R"({"id":"other","content":[
           {"type":"text","text":"Let me check."},{"type":"tool_use","id":"t","name":"g"}],
           "stop_reason":"max_tokens"})",
       R"({"id":"chatcmpl-other","object":"chat.completion","created":1700000000,"model":"shown",
           "choices":[{"index":0,"message":{"role":"assistant","content":"Let me check.","tool_calls":[
             {"id":"t","type":"function","function":{"name":"g","arguments":"{}"}}]},
             "finish_reason":"length"}],
           "usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"},
      {"nothing at all", R"({"id":"msg_","content":[],"stop_reason":"stop_sequence"})",
       R"({"id":"chatcmpl-","object":"chat.completion","created":1700000000,"model":"shown",
           "choices":[{"index":0,"message":{"role":"assistant","content":""},"finish_reason":"stop"}],
           "usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"},
  };
  for (const auto& c : cases) {
    // The cases go through the decoder, so they also cover left-out members: no usage counts as
    // zeros, and a tool use without input gives the arguments {}.
    auto resp = json::read<AResp>(c.in);
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().message;
    // arguments is a string inside the JSON, so its text must match exactly, spacing included.
    EXPECT_EQ(J(json::encode(anthropicRespToOpenAI("shown", 1700000000, *resp))), J(c.want))
        << c.name;
  }
}

}  // namespace
}  // namespace stash::gateway
