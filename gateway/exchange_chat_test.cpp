// The chat exchange against scripted upstreams on 127.0.0.1, and the error
// answers of both exchanges.

#include <gtest/gtest.h>

#include "gateway/exchange.h"
#include "gateway/gateway_fixture.h"
#include "gateway/sinks.h"
#include "gateway/test_util.h"

namespace stash::gateway {
namespace {

using namespace fixture;

// Runs chat and Messages exchanges against scripted loopback servers and checks both ends: the
// request the server saw and the answer the client was given. The ChatExchange constructor
// performs a whole runChat, so a finished object already holds the result in st and the client's
// answer in w. The sink is built on w, which is why w is declared before it. Tests that cover both
// protocols build the writer and sink by hand, because runMessages also wants the decoded request.
// The last tests feed gwFail directly, with sinks in each state it tells apart: nothing begun, a
// stream begun, a whole answer begun.
struct ChatExchange {
  RecordingWriter w;
  httpSink sink{w};
  gwStatus st;
  ChatExchange(Kit& kit, const std::string& body, const http::Headers* client = nullptr) {
    st = runChat(kit, {}, body, client, sink);
  }
};

// Gives the kit one cloud provider whose base URL is the fake server, then marks it online, the
// state markOffline would change after a network failure. The URL is spliced in bare, so the path
// a test sees is exactly what upstream() appended. The key is the literal "key", which shows up
// later as "Bearer key". Calling it again on the same kit points later exchanges at another server
// or provider.
void providerAt(TestKit& t, const std::string& provider, const FakeUpstream& up) {
  t.config(R"({"providers":{")" + provider + R"(":{"api_key":"key","base_url":")" + up.url() +
           R"("}}})");
  t.setOnline(true);
}

// With no provider configured, "auto" lands on the local route. The model name is rewritten in
// both directions: the server is asked for "tiny-chat" and the client reads "local:tiny-chat". The
// members seed and x_extra survive because toChat edits the parsed object in place instead of
// rebuilding it from known fields.
TEST(ChatExchange, LocalWholeAnswerReportsTheDisplayName) {
  TestKit t;
  FakeUpstream local(reply(200, R"({"id":"c","model":"tiny-chat","choices":[],"x_extra":[1]})"));
  t.kit->localModelURL = local.url();
  ChatExchange x(*t.kit,
                 R"({"model":"auto","messages":[{"role":"user","content":"hi"}],"seed":7})");
  ASSERT_TRUE(x.st) << faultMessage(x.st.error());
  auto up = J(local.seen().at(0).body);
  EXPECT_EQ(up["model"], "tiny-chat");
  EXPECT_EQ(up["seed"], 7) << "unknown members pass";
  EXPECT_EQ(x.w.header("x-kit-model"), "local:tiny-chat");
  // Compared as parsed JSON, so key order is not checked here.
  EXPECT_EQ(J(x.w.body), J(R"({"id":"c","model":"local:tiny-chat","choices":[],"x_extra":[1]})"));
}

// The default goes in only when the key is absent, not when it is empty: a client that sends {}
// keeps {} and so gets no enable_thinking at all.
TEST(ChatExchange, LocalTemplateArguments) {
  struct Case {
    const char* body;
    const char* want;  // chat_template_kwargs as it reaches the local server
  };
  const Case cases[] = {
      {R"({"model":"local","messages":[]})", R"({"enable_thinking":false})"},
      {R"({"model":"local","messages":[],"chat_template_kwargs":{"enable_thinking":true,"x":1}})",
       R"({"enable_thinking":true,"x":1})"},
      {R"({"model":"local","messages":[],"chat_template_kwargs":{}})", "{}"},
  };
  TestKit t;
  FakeUpstream local(reply(200, R"({"choices":[]})"));
  t.kit->localModelURL = local.url();
  for (const auto& c : cases) {
    ChatExchange x(*t.kit, c.body);
    ASSERT_TRUE(x.st) << c.body;
    // One server answers all three cases and its list of requests grows, so the latest entry is
    // the one for this case.
    EXPECT_EQ(J(local.seen().back().body)["chat_template_kwargs"], J(c.want)) << c.body;
  }
  // A cloud route gets no template arguments.
  FakeUpstream cloud(reply(200, R"({"choices":[]})"));
  // The local server stays configured; the "tinfoil/" prefix alone selects the cloud route, where
  // rt.local() is false and passthroughBody adds nothing.
  providerAt(t, "tinfoil", cloud);
  ChatExchange x(*t.kit, R"({"model":"tinfoil/m","messages":[]})");
  ASSERT_TRUE(x.st);
  EXPECT_FALSE(J(cloud.seen().at(0).body).contains("chat_template_kwargs"));
  EXPECT_EQ(cloud.seen().at(0).headers.get("Authorization"), "Bearer key");
}

TEST(ChatExchange, StreamEndsWithOneDoneAndRenamedChunks) {
  // Five events carry data or a comment, but only the two whose data is a JSON object may reach
  // the client. The comment, the plain text and the array are dropped without failing the stream.
  const std::vector<std::string> chunks = {
      "data: "
      "{\"id\":\"a\",\"model\":\"upstream-name\",\"choices\":[{\"delta\":{\"content\":\"x\"}}]}"
      "\n\n",
      ": comment\n\nevent: odd\ndata: {\"model\":\"upstream-name\",\"choices\":[]}\n\n",
      "data: not json\n\ndata: [1,2]\n\n",
  };
  // The client must see exactly one "[DONE]" whether or not the upstream sent its own, since
  // toChat writes the closing one itself after the stream ends cleanly.
  for (bool upstreamDone : {true, false}) {
    auto pieces = chunks;
    if (upstreamDone)
      pieces.push_back("data: [DONE]\n\n");
    FakeUpstream cloud(streamOf(pieces));
    TestKit t;
    providerAt(t, "openrouter", cloud);
    ChatExchange x(*t.kit, R"({"model":"openrouter/vendor/m","stream":true,"messages":[]})");
    ASSERT_TRUE(x.st) << faultMessage(x.st.error());
    // Only the first slash separates the provider, so "openrouter/vendor/m" goes upstream as
    // "vendor/m".
    EXPECT_EQ(J(cloud.seen().at(0).body)["model"], "vendor/m");
    auto events = eventsOf(x.w.body);
    ASSERT_EQ(events.size(), 3u) << x.w.body;
    EXPECT_EQ(J(events[0].second)["model"], "openrouter/vendor/m");
    EXPECT_EQ(J(events[0].second)["id"], "a");
    // Matched as exact text: the upstream event name "odd" is gone, and model still comes before
    // choices because the chunk is held in an ordered JSON object.
    EXPECT_EQ(events[1], (std::pair<std::string, std::string>{
                             "", R"({"model":"openrouter/vendor/m","choices":[]})"}));
    EXPECT_EQ(events[2], (std::pair<std::string, std::string>{"", "[DONE]"}));
  }
}

// Covers both directions of the translation. Going up, the system message leaves the list for its
// own member and max_completion_tokens becomes max_tokens. Coming back, msg_abc turns into
// chatcmpl-abc, the tool input object becomes a JSON string, and the usage total is the sum 3 + 4
// = 7.
TEST(ChatExchange, TranslatedToAnthropicWholeAndStreamed) {
  FakeUpstream whole(reply(200, R"({"id":"msg_abc","type":"message","role":"assistant",
      "model":"claude-x","content":[{"type":"text","text":"Hi"},
      {"type":"tool_use","id":"toolu_1","name":"f","input":{"a":1}}],
      "stop_reason":"tool_use","usage":{"input_tokens":3,"output_tokens":4}})"));
  TestKit t;
  providerAt(t, "anthropic", whole);
  http::Headers client;
  client.set("anthropic-beta", "b1");
  ChatExchange x(*t.kit,
                 R"({"model":"claude-x","max_completion_tokens":300,"messages":[
                     {"role":"system","content":"be brief"},{"role":"user","content":"hi"}]})",
                 &client);
  ASSERT_TRUE(x.st) << faultMessage(x.st.error());
  auto seen = whole.seen().at(0);
  EXPECT_EQ(seen.path, "/v1/messages");
  EXPECT_EQ(seen.headers.get("anthropic-beta"), "b1");
  auto up = J(seen.body);
  EXPECT_EQ(up["model"], "claude-x");
  EXPECT_EQ(up["max_tokens"], 300);
  EXPECT_EQ(up["system"], "be brief");
  auto got = J(x.w.body);
  EXPECT_EQ(got["id"], "chatcmpl-abc");
  EXPECT_EQ(got["model"], "claude-x");
  EXPECT_EQ(got["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(got["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"], "{\"a\":1}");
  EXPECT_EQ(got["usage"]["total_tokens"], 7);

  // Four upstream events become five: the role, the text, the finish reason, the usage and
  // "[DONE]". The usage chunk is there because the request sets include_usage, and it combines two
  // sources: 2 input tokens from message_start and 1 output token from message_delta, 3 in total.
  FakeUpstream streamed(
      streamOf({"event: message_start\ndata: "
                "{\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"usage\":{\"input_"
                "tokens\":2}}}\n\n",
                "event: content_block_delta\ndata: "
                "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
                "\"text\":\"Yo\"}}\n\n",
                "event: message_delta\ndata: "
                "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{"
                "\"output_tokens\":1}}\n\n",
                "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"}));
  providerAt(t, "anthropic", streamed);
  ChatExchange s(*t.kit, R"({"model":"anthropic/claude-x","stream":true,
                             "stream_options":{"include_usage":true},"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(s.st) << faultMessage(s.st.error());
  auto events = eventsOf(s.w.body);
  ASSERT_EQ(events.size(), 5u) << s.w.body;
  EXPECT_EQ(J(events[0].second)["choices"][0]["delta"]["role"], "assistant");
  EXPECT_EQ(J(events[1].second)["choices"][0]["delta"]["content"], "Yo");
  EXPECT_EQ(J(events[2].second)["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(J(events[3].second)["usage"],
            J(R"({"prompt_tokens":2,"completion_tokens":1,"total_tokens":3})"));
  EXPECT_EQ(events[4].second, "[DONE]");
  // Stops before the fifth event, whose "[DONE]" is not a JSON object with a model.
  for (size_t i = 0; i < 4; i++)
    EXPECT_EQ(J(events[i].second)["model"], "anthropic/claude-x");
}

TEST(UpstreamMessage, Cases) {
  struct Case {
    const char* body;
    const char* want;
  };
  // A message that is not a string, such as 42, counts as no message, so the client is shown the
  // whole body rather than a converted number. HTML takes the same way out because it does not
  // parse as JSON.
  const Case cases[] = {
      {R"({"error":{"type":"rate_limit_error","message":"slow down"}})", "slow down"},
      {R"({"error":"plain text"})", "plain text"},
      {R"({"error":{"message":42}})", R"({"error":{"message":42}})"},
      {R"({"error":{"code":1}})", R"({"error":{"code":1}})"},
      {"  <html>Bad Gateway</html>\n", "<html>Bad Gateway</html>"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(upstreamMessage(c.body), c.want) << c.body;
}

// An upstream answering 429 on every path, and what each exchange makes of it.
TEST(Exchanges, UpstreamErrorStatusesAndTypes) {
  const std::string body = R"({"error":{"type":"rate_limit_error","message":"slow down"}})";
  // The padding around the body makes the trimming visible in the first case.
  FakeUpstream up(reply(429, "  " + body + "\n"));
  TestKit t;
  struct Case {
    const char* provider;
    bool messages;  // the /v1/messages exchange, else the chat one
    const char* model;
    const char* typ;
    std::string msg;
  };
  // The type follows the provider, not the client's protocol: a chat client routed to Anthropic
  // still gets "upstream_error". The text depends on both, as only a Messages client of Anthropic
  // is shown the whole body.
  const Case cases[] = {
      {"anthropic", true, "claude-x", "upstream_error", body},  // the whole body, trimmed
      {"openrouter", true, "openrouter/m", "api_error", "slow down"},
      {"anthropic", false, "claude-x", "upstream_error", "slow down"},
      {"tinfoil", false, "tinfoil/m", "api_error", "slow down"},
  };
  for (const auto& c : cases) {
    providerAt(t, c.provider, up);
    RecordingWriter w;
    httpSink s(w);
    const std::string req =
        std::string(R"({"max_tokens":5,"messages":[{"role":"user","content":"hi"}],"model":")") +
        c.model + "\"}";
    // runMessages takes the raw body and the request decoded from it, so both must come from the
    // same text. The decode is dereferenced unchecked, which requires each case to form a valid
    // request.
    gwStatus st = c.messages ? runMessages(*t.kit, {}, req, nullptr, s, *json::read<AReq>(req))
                             : runChat(*t.kit, {}, req, nullptr, s);
    ASSERT_FALSE(st) << c.provider;
    gwError e = asGwError(st.error());
    EXPECT_EQ(e.status, 429) << c.provider << c.messages;
    EXPECT_EQ(e.typ, c.typ) << c.provider << c.messages;
    EXPECT_EQ(e.msg, c.msg) << c.provider << c.messages;
    EXPECT_FALSE(s.begun);
  }
  EXPECT_TRUE(t.kit->onlineVal) << "an upstream status is no network failure";
}

TEST(Exchanges, LocalServerDownOrLoading) {
  FakeUpstream loading(reply(503, R"({"error":{"message":"Loading model"}})"));
  FakeUpstream failing(reply(500, R"({"error":{"message":"kaput"}})"));
  const std::string closed = "http://127.0.0.1:" + std::to_string(testkit::freePort());
  TestKit t;
  const std::string none =
      "no local model is running (download a chat model with `stashd fetch`, or set a cloud "
      "provider key)";
  struct Case {
    std::string url;
    int status;
    std::string msg;
  };
  // A 503 and a refused connection give the same advice, and the server's own "Loading model" is
  // not passed on. A 500 comes from a server that is up, so its status and message are kept.
  const Case cases[] = {
      {loading.url(), 503, none}, {closed, 503, none}, {failing.url(), 500, "kaput"}};
  const std::string req =
      R"({"model":"local","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})";
  for (const auto& c : cases) {
    t.kit->localModelURL = c.url;
    for (bool messages : {true, false}) {
      RecordingWriter w;
      httpSink s(w);
      gwStatus st = messages ? runMessages(*t.kit, {}, req, nullptr, s, *json::read<AReq>(req))
                             : runChat(*t.kit, {}, req, nullptr, s);
      ASSERT_FALSE(st);
      gwError e = asGwError(st.error());
      EXPECT_EQ(e.status, c.status) << c.url << messages;
      EXPECT_EQ(e.msg, c.msg) << c.url << messages;
    }
  }
}

// A 2xx body that does not decode is answered with an error status, not an
// empty 200.
TEST(Exchanges, UndecodableWholeAnswerFailsBeforeTheHead) {
  FakeUpstream up(reply(200, "{\"choices\": [truncated"));
  TestKit t;
  t.kit->localModelURL = up.url();
  providerAt(t, "anthropic", up);
  struct Case {
    bool messages;
    const char* model;
    const char* msgPrefix;
  };
  // The local chat case has no colon because toChat reports no decoding detail; the other two
  // append the decoder's message.
  const Case cases[] = {
      {true, "local", "bad upstream response: "},
      {false, "local", "bad upstream response"},
      {false, "claude-x", "bad upstream response: "},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    httpSink s(w);
    const std::string req =
        std::string(R"({"max_tokens":5,"messages":[{"role":"user","content":"hi"}],"model":")") +
        c.model + "\"}";
    gwStatus st = c.messages ? runMessages(*t.kit, {}, req, nullptr, s, *json::read<AReq>(req))
                             : runChat(*t.kit, {}, req, nullptr, s);
    ASSERT_FALSE(st) << c.model;
    EXPECT_FALSE(s.begun) << c.model;
    // Since nothing was begun, gwFail can still choose the status line and send 502.
    gwFail(w, s, st.error(), c.messages);
    EXPECT_EQ(w.status(), 502) << c.model;
    auto body = J(w.body);
    EXPECT_EQ(body["error"]["type"], "api_error");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(body["error"]["message"].get<std::string>().rfind(c.msgPrefix, 0), 0u) << w.body;
    EXPECT_EQ(body.contains("type"), c.messages);
  }
}

TEST(GwFail, TheTwoErrorShapes) {
  const gwFault e = gwError{429, "upstream_error", "slow down"};
  // Not a gwError, so it has no status or type of its own and must come out as 502 "api_error"
  // with its text kept.
  const gwFault other = Error{ErrorKind::network, "read: connection reset"};
  {
    RecordingWriter w;
    httpSink s(w);
    gwFail(w, s, e, true);
    EXPECT_EQ(w.status(), 429);
    // Compared as raw text to pin the sorted keys and the closing newline.
    EXPECT_EQ(w.body, R"({"error":{"message":"slow down","type":"upstream_error"},"type":"error"})"
                      "\n");
  }
  {
    RecordingWriter w;
    httpSink s(w);
    gwFail(w, s, other, false);
    EXPECT_EQ(w.status(), 502);
    EXPECT_EQ(w.body, R"({"error":{"message":"read: connection reset","type":"api_error"}})"
                      "\n");
  }
  const route rt{"local", "m", "local", "http://x", "", ""};
  // Once a stream has begun the status is already sent, so the failure has to travel as an event.
  // The OpenAI form adds "[DONE]" after it, hence two events against one.
  for (bool anthropic : {true, false}) {
    RecordingWriter w;
    httpSink s(w);
    s.Begin(rt, true);
    gwFail(w, s, e, anthropic);
    auto events = eventsOf(w.body);
    ASSERT_EQ(events.size(), anthropic ? 1u : 2u);
    EXPECT_EQ(events[0].first, anthropic ? "error" : "");
    EXPECT_EQ(J(events[0].second)["error"]["message"], "slow down");
    if (!anthropic) {
      EXPECT_EQ(events[1].second, "[DONE]");
    }
    // Counts the whole exchange: Begin, the error and any "[DONE]" together cause a single flush.
    EXPECT_EQ(w.flushes, 1);
  }
  RecordingWriter w;
  httpSink s(w);
  // The client already holds a complete JSON body here, and anything appended would make it
  // unparseable.
  s.Begin(rt, false);
  s.Body("{}");
  gwFail(w, s, e, true);
  EXPECT_EQ(w.body, "{}") << "nothing more after a whole answer began";
}

}  // namespace
}  // namespace stash::gateway
