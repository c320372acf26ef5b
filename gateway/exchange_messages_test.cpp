// The Messages exchange against scripted upstreams on 127.0.0.1: what goes up
// (path, headers, body) and what the client receives.

#include <gtest/gtest.h>

#include "core/base/httpc.h"
#include "gateway/exchange.h"
#include "gateway/gateway_fixture.h"
#include "gateway/sinks.h"
#include "gateway/test_util.h"

namespace stash::gateway {
namespace {

using namespace fixture;

// Runs Messages requests through runMessages, and single routes through upstream(), against a
// recording server, then compares both sides of the exchange. Local routes are translated: the
// request goes up in the chat protocol and the answer comes back as Messages content or events.
// Anthropic routes keep the body, apart from the model name and key order, and relay the answer as
// it is. Each test sets the upstream's address and any settings first, because constructing an
// Exchange already performs the whole request; afterwards its status and recorded response are
// ready to check.
const char* kChatWhole = R"({"id":"c1","object":"chat.completion","created":1,"model":"tiny-chat",
  "choices":[{"index":0,"message":{"role":"assistant","content":"Hi there",
  "reasoning_content":"pondering"},"finish_reason":"stop"}],
  "usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})";

// Uses EXPECT because ASSERT cannot return from a function with a result. A body that fails to
// decode marks the test failed and goes on as an empty request.
AReq decodeReq(const std::string& body) {
  auto req = json::read<AReq>(body);
  EXPECT_TRUE(req) << body;
  return req.value_or(AReq{});
}

// Runs a whole /v1/messages exchange as the handler would.
struct Exchange {
  // The order of these members matters: sink keeps hold of w, so w must be constructed first and
  // destroyed last.
  RecordingWriter w;
  httpSink sink{w};
  gwStatus st;
  // Passes the body twice, as text and decoded. The Anthropic route sends the text on so that
  // fields are not lost in decoding, while the translated route works from the decoded request.
  Exchange(Kit& kit, const std::string& body, const http::Headers* client = nullptr,
           std::stop_token stop = {}) {
    st = runMessages(kit, stop, body, client, sink, decodeReq(body));
  }
};

TEST(MessagesExchange, WholeAnswerFromTheLocalModel) {
  TestKit t;
  FakeUpstream local(reply(200, kChatWhole));
  t.kit->localModelURL = local.url();
  Exchange x(*t.kit,
             R"({"model":"auto","max_tokens":50,"messages":[{"role":"user","content":"hi"}],
                 "thinking":{"type":"enabled","budget_tokens":100}})");
  ASSERT_TRUE(x.st) << faultMessage(x.st.error());

  auto seen = local.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/chat/completions");
  EXPECT_EQ(seen[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].headers.get("User-Agent"), httpc::userAgent());
  // The local route has no key, so no Authorization header may be sent, not even an empty one.
  EXPECT_FALSE(seen[0].headers.has("Authorization"));
  auto up = J(seen[0].body);
  EXPECT_EQ(up["model"], "tiny-chat");
  EXPECT_EQ(up["max_tokens"], 50);
  // For the local model the thinking setting becomes a chat template switch.
  EXPECT_EQ(up["chat_template_kwargs"], J(R"({"enable_thinking":true})"));
  EXPECT_EQ(up["messages"], J(R"([{"role":"user","content":"hi"}])"));

  EXPECT_EQ(x.w.status(), 200);
  EXPECT_EQ(x.w.header("x-kit-provider"), "local");
  EXPECT_EQ(x.w.header("x-kit-model"), "local:tiny-chat");
  auto got = J(x.w.body);
  EXPECT_EQ(got["model"], "local:tiny-chat");
  // reasoning_content turns into a thinking block placed before the text. The chat answer has no
  // signature to pass on, so that field is present but empty.
  EXPECT_EQ(got["content"], J(R"([{"type":"thinking","thinking":"pondering","signature":""},
                  {"type":"text","text":"Hi there"}])"));
  EXPECT_EQ(got["stop_reason"], "end_turn");
  // prompt_tokens 5 and completion_tokens 2 are renamed; total_tokens has no counterpart and is
  // dropped.
  EXPECT_EQ(got["usage"], J(R"({"input_tokens":5,"output_tokens":2})"));
}

TEST(MessagesExchange, StreamFromTheLocalModelIsRelayedEventByEvent) {
  TestKit t;
  // Text comes first, then one tool call whose arguments are cut in two, then usage in a chunk
  // with no choices. As usage arrives after finish_reason, the translator cannot send
  // message_delta when it sees the finish.
  FakeUpstream local(streamOf(
      {"data: "
       "{\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"Hel\"}}]}\n\n",
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"lo\"}}]}\n\n",
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\","
       "\"function\":{\"name\":\"lookup\",\"arguments\":\"{\\\"q\\\":\"}}]}}]}\n\n",
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,"
       "\"function\":{\"arguments\":\"\\\"x\\\"}\"}}]},\"finish_reason\":\"tool_calls\"}]}\n\n",
       "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":4}}\n\n",
       "data: [DONE]\n\n"}));
  t.kit->localModelURL = local.url();
  Exchange x(
      *t.kit,
      R"({"model":"local","stream":true,"max_tokens":20,"messages":[{"role":"user","content":"hi"}],
                 "tools":[{"name":"lookup","input_schema":{"type":"object"}}]})");
  ASSERT_TRUE(x.st) << faultMessage(x.st.error());
  auto up = J(local.seen().at(0).body);
  EXPECT_EQ(up["stream"], true);
  // Asks the upstream for the usage chunk from which the final token counts are taken.
  EXPECT_EQ(up["stream_options"], J(R"({"include_usage":true})"));

  EXPECT_EQ(x.w.header("Content-Type"), "text/event-stream");
  auto events = eventsOf(x.w.body);
  std::vector<std::string> names;
  for (const auto& [name, data] : events)
    names.push_back(name);
  // "Hel" and "lo" give one text block with two deltas. The first tool_calls chunk closes that
  // block and opens a second one, which also gets two deltas. With message_start and ping in
  // front, and message_delta and message_stop behind, that makes 12 events.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "message_start", "ping", "content_block_start", "content_block_delta",
                       "content_block_delta", "content_block_stop", "content_block_start",
                       "content_block_delta", "content_block_delta", "content_block_stop",
                       "message_delta", "message_stop"}));
  EXPECT_EQ(J(events[0].second)["message"]["model"], "local");
  // Argument fragments are relayed as they came, though neither is valid JSON alone; joined, they
  // read {"q":"x"}.
  EXPECT_EQ(J(events[7].second)["delta"]["partial_json"], "{\"q\":");
  EXPECT_EQ(J(events[8].second)["delta"]["partial_json"], "\"x\"}");
  auto end = J(events[10].second);
  EXPECT_EQ(end["delta"]["stop_reason"], "tool_use");
  EXPECT_EQ(end["usage"], J(R"({"input_tokens":9,"output_tokens":4})"));
  // One flush per event, so none waits in a buffer for the next.
  EXPECT_EQ(x.w.flushes, static_cast<int>(events.size()));
}

// Online, with Anthropic's base URL at the fake upstream.
void anthropicAt(TestKit& t, const FakeUpstream& up) {
  // The base URL ends in a slash on purpose; the path seen upstream must still be /v1/messages,
  // without a doubled slash.
  t.config(R"({"providers":{"anthropic":{"api_key":"sk-ant","base_url":")" + up.url() + R"(/"}}})");
  t.setOnline(true);
}

TEST(MessagesExchange, PassesThroughToAnthropicUnchanged) {
  // Compared byte for byte at the end, so decoding and re-encoding the answer on the way would
  // show up as a difference.
  const std::string answer =
      R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[{"type":"text","text":"ok","citations":[]}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":1,"cache_read_input_tokens":0}})";
  FakeUpstream up(reply(200, answer));
  TestKit t;
  anthropicAt(t, up);
  // The two anthropic-* headers must be forwarded. Authorization must not: the upstream gets the
  // configured key in x-api-key instead.
  http::Headers client;
  client.set("anthropic-beta", "tools-2099");
  client.set("anthropic-version", "2099-01-01");
  client.set("Authorization", "Bearer client-secret");
  // Holds an unknown block type, unknown top-level keys, a null and a fraction, with keys out of
  // order, to show that values the gateway does not interpret survive.
  const std::string body =
      R"({"stream":false,"model":"anthropic/claude-x","max_tokens":5,"messages":[{"role":"user","content":[{"type":"mystery","data":[1,2.5,{"z":null}]}]}],
          "thinking":{"type":"enabled","budget_tokens":1024},"metadata":{"user_id":"u"},
          "tools":[{"type":"web_search_20250305","name":"web_search","max_uses":2}],
          "zeta":{"keep":true},"alpha":"first"})";
  Exchange x(*t.kit, body, &client);
  ASSERT_TRUE(x.st) << faultMessage(x.st.error());

  auto seen = up.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/messages");
  EXPECT_EQ(seen[0].headers.get("x-api-key"), "sk-ant");
  EXPECT_EQ(seen[0].headers.get("anthropic-version"), "2099-01-01");
  EXPECT_EQ(seen[0].headers.get("anthropic-beta"), "tools-2099");
  EXPECT_FALSE(seen[0].headers.has("Authorization")) << "client headers leaked upstream";
  // Builds the expected body the way passthroughBody does: parse, replace the model, dump. The
  // json type sorts object keys, which is why the order differs from the client's text. The
  // "anthropic/" prefix is removed for the upstream but stays in x-kit-model.
  nlohmann::json want = J(body);
  want["model"] = "claude-x";
  EXPECT_EQ(seen[0].body, want.dump()) << "keys sorted, every other value unchanged";

  EXPECT_EQ(x.w.body, answer);
  EXPECT_EQ(x.w.header("x-kit-provider"), "anthropic");
  EXPECT_EQ(x.w.header("x-kit-model"), "anthropic/claude-x");
}

TEST(MessagesExchange, AnthropicStreamEventsPassUnchanged) {
  // Covers a comment line, an event split across two writes and two data lines, and an event name
  // the gateway does not know.
  FakeUpstream up(streamOf(
      {"event: message_start\ndata: {\"type\":\"message_start\",\"extra\":1}\n\n",
       ": keep-alive\n\nevent: content_block_delta\ndata: {\"type\":\"content_block_delta\",\n",
       "data: \"index\":0}\n\n", "event: future_event\ndata: {\"type\":\"future_event\"}\n\n",
       "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"}));
  TestKit t;
  anthropicAt(t, up);
  Exchange x(
      *t.kit,
      R"({"model":"claude-x","stream":true,"max_tokens":5,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(x.st) << faultMessage(x.st.error());
  // Without client headers the default version is sent, while anthropic-beta has no default and is
  // left out.
  EXPECT_EQ(up.seen().at(0).headers.get("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(up.seen().at(0).headers.has("anthropic-beta"));
  auto events = eventsOf(x.w.body);
  // The keep-alive comment is not an event and is not relayed, which leaves four.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], (std::pair<std::string, std::string>{
                           "message_start", "{\"type\":\"message_start\",\"extra\":1}"}));
  // The two data lines are one payload joined by a newline, as SSE defines it, and the newline
  // must survive being written out again.
  EXPECT_EQ(events[1].second, "{\"type\":\"content_block_delta\",\n\"index\":0}");
  EXPECT_EQ(events[2].first, "future_event");
  EXPECT_EQ(events[3].first, "message_stop");
}

TEST(Upstream, ProviderHeaders) {
  FakeUpstream up(reply(200, "{}"));
  TestKit t;
  struct Case {
    route rt;
    std::vector<std::pair<std::string, std::string>> want;  // value "" : absent
  };
  // Routes are written out by hand, so no settings or online state are involved. Chat base URLs
  // already contain /v1, whereas Anthropic's does not and has it added with the path.
  const Case cases[] = {
      {{"openrouter", "m", "d", up.url() + "/v1", "or-k", ""},
       {{"Authorization", "Bearer or-k"},
        {"HTTP-Referer", std::string(httpc::kHomePage)},
        {"X-Title", "Fern"},
        {"x-api-key", ""}}},
      {{"tinfoil", "m", "d", up.url() + "/v1", "tf-k", ""},
       {{"Authorization", "Bearer tf-k"}, {"HTTP-Referer", ""}, {"X-Title", ""}}},
      {{"local", "m", "d", up.url() + "/v1", "", ""},
       {{"Authorization", ""}, {"x-api-key", ""}, {"anthropic-version", ""}}},
      {{"anthropic", "m", "d", up.url(), "ant-k", ""},
       {{"x-api-key", "ant-k"}, {"anthropic-version", "2023-06-01"}, {"Authorization", ""}}},
  };
  http::Headers client;
  client.set("anthropic-version", " ");  // blank: the default stands
  // A client's own title must not get through: one route sends its fixed value, and the tinfoil
  // case expects no such header.
  client.set("X-Title", "client");
  for (const auto& c : cases) {
    auto resp = upstream(*t.kit, {}, "{}", &client, c.rt);
    ASSERT_TRUE(resp) << resp.error().message;
    // One server serves all the cases, so the last recorded request belongs to the current one. It
    // is recorded before the answer is sent and is therefore present by now.
    auto seen = up.seen().back();
    EXPECT_EQ(seen.path, c.rt.anthropic() ? "/v1/messages" : "/v1/chat/completions");
    EXPECT_EQ(seen.headers.get("User-Agent"), httpc::userAgent());
    for (const auto& [name, value] : c.want)
      EXPECT_EQ(seen.headers.get(name), value) << c.rt.Provider << " " << name;
  }
}

TEST(Upstream, MalformedBaseURLIsATransportFailure) {
  TestKit t;
  // The bad address must come back as an error value, not an exception, and count as a network
  // error just like a failed connection.
  auto resp = upstream(*t.kit, {}, "{}", nullptr, {"tinfoil", "m", "d", "htp:/nowhere", "k", ""});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(isNetErr(resp.error())) << resp.error().message;
}

}  // namespace
}  // namespace stash::gateway
