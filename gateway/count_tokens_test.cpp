// Token counts and the rest of /v1/: the estimate's arithmetic, Anthropic's
// own count passed through, the fallbacks, single models, and the protocols'
// error shapes for unknown paths.

#include "gateway/count_tokens.h"

#include <gtest/gtest.h>

#include "core/online.h"
#include "gateway/gateway_fixture.h"
#include "gateway/handlers.h"
#include "gateway/test_util.h"

namespace stash::gateway {
namespace {

using namespace fixture;

// Sends one request to handleV1 from its constructor, so the recorded answer is ready as soon as
// the object exists.
struct V1Call {
  RecordingWriter w;
  TextBody body;
  V1Call(Kit& kit, std::string method, std::string path, std::string body = {},
         std::vector<std::pair<std::string, std::string>> headers = {})
      : body(std::move(body)) {
    http::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    // The plain name would be the constructor's parameter, which has been moved from; the request
    // points at the member.
    r.body = &this->body;
    for (auto& [k, v] : headers)
      r.headers.set(k, v);
    handleV1(kit, r, w);
  }
  nlohmann::json json() const { return J(w.body); }
};

// The wanted values are the characters over 4, rounded up by adding 3 first, plus 3 for each
// message.
TEST(EstimateInputTokens, Cases) {
  struct Case {
    const char* req;
    int64_t want;
  };
  // Worked through: a system text of 8 and two texts of 4 make 16 characters, so 4 tokens, plus 6
  // for two messages. The tool call case has 3 + 16 + 5 = 24 characters, so 6 + 6 = 12; the ids
  // add nothing. The tool definition has 3 + 7 + 17 = 27, rounded up to 7 tokens, plus 3 makes 10.
  const Case cases[] = {
      // 4 characters: 1 token, and 3 for the message.
      {R"({"messages":[{"role":"user","content":"abcd"}]})", 4},
      {R"({"messages":[{"role":"user","content":"abcde"}]})", 5},
      // Characters, not bytes: "éééé" is 8 bytes.
      {R"({"messages":[{"role":"user","content":"éééé"}]})", 4},
      // The system text, text blocks of two messages.
      {R"({"system":"12345678","messages":[{"role":"user","content":[{"type":"text","text":"abcd"}]},
          {"role":"assistant","content":"abcd"}]})",
       4 + 6},
      // A tool call's name and input ({"city":"Paris"} is 16), a tool result
      // with blocks, and an image that counts nothing.
      {R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"get",
            "input":{"city":"Paris"}}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1",
            "content":[{"type":"text","text":"Sunny"}]},
            {"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}}]}]})",
       (3 + 16 + 5 + 3) / 4 + 6},
      // Tool definitions: name, description and schema ({"type":"object"} is 17).
      {R"({"messages":[{"role":"user","content":""}],
          "tools":[{"name":"get","description":"Weather","input_schema":{"type":"object"}}]})",
       (3 + 7 + 17 + 3) / 4 + 3},
  };
  for (const auto& c : cases) {
    auto req = json::read<AReq>(c.req);
    ASSERT_TRUE(req) << c.req;
    EXPECT_EQ(estimateInputTokens(*req), c.want) << c.req;
  }
}

// A printf format: countBody puts the model in the %s unescaped, and another percent sign in the
// text would be read as a format too.
const std::string kCount =
    R"({"model":"%s","messages":[{"role":"user","content":"How long do I boil water?"}]})";

std::string countBody(const char* model) {
  return strf(kCount.c_str(), model);
}

TEST(CountTokens, LocalRoutesAreEstimated) {
  TestKit t;
  t.config(R"({"providers":{"openrouter":{"api_key":"k","base_url":"http://127.0.0.1:1"}}})");
  // Set online so that the fallback of claude-x comes from the missing key and not from being
  // offline.
  t.setOnline(true);
  // The question has 25 characters, so 7 tokens, and 3 for the message make 10. The model name is
  // not counted, so one value serves all the cases.
  const int64_t want = estimateInputTokens(*json::read<AReq>(countBody("local")));
  struct Case {
    const char* model;
    const char* provider;
    const char* fallback;  // nullptr: no such header
  };
  const Case cases[] = {
      {"local", "local", nullptr},
      {"auto", "local", nullptr},
      // No key: the local model would answer, so its estimate is the count.
      {"claude-x", "local", "no anthropic API key configured; answered by local model tiny-chat"},
      // OpenAI-style clouds offer no count: estimated, but on their route.
      {"openrouter/m", "openrouter", nullptr},
  };
  for (const auto& c : cases) {
    V1Call k(*t.kit, "POST", "/v1/messages/count_tokens", countBody(c.model));
    EXPECT_EQ(k.w.status(), 200) << c.model << k.w.body;
    EXPECT_EQ(k.json(), J(strf(R"({"input_tokens":%lld})", static_cast<long long>(want))))
        << c.model;
    EXPECT_EQ(k.w.headers().get("x-kit-token-count"), "estimate") << c.model;
    EXPECT_EQ(k.w.headers().get("x-kit-provider"), c.provider) << c.model;
    // A missing header reads as "", so the nullptr cases check that it is absent.
    EXPECT_EQ(k.w.headers().get("x-kit-fallback"), c.fallback ? c.fallback : "") << c.model;
  }
}

// The answer 17 cannot be an estimate, as "hi" would give 1 + 3 = 4. The number therefore shows
// that the upstream's own count was passed on.
TEST(CountTokens, AnthropicCountsItself) {
  FakeUpstream anthropic(reply(200, R"({"input_tokens":17})"));
  TestKit t;
  t.config(R"({"providers":{"anthropic":{"api_key":"sk-test","base_url":")" + anthropic.url() +
           R"("}}})");
  t.setOnline(true);
  V1Call k(
      *t.kit, "POST", "/v1/messages/count_tokens",
      R"({"model":"anthropic/claude-x","messages":[{"role":"user","content":"hi"}],"x_new":1})",
      {{"anthropic-version", "2023-06-01"}, {"anthropic-beta", "tokens-1"}});
  EXPECT_EQ(k.w.status(), 200);
  EXPECT_EQ(k.json(), J(R"({"input_tokens":17})"));
  EXPECT_EQ(k.w.headers().get("x-kit-token-count"), "");
  EXPECT_EQ(k.w.headers().get("x-kit-provider"), "anthropic");
  ASSERT_EQ(anthropic.seen().size(), 1u);
  const Seen s = anthropic.seen()[0];
  EXPECT_EQ(s.path, "/v1/messages/count_tokens");
  // The key comes from the configuration, as the client sent none, while the client's
  // anthropic-beta header is passed on.
  EXPECT_EQ(s.headers.get("x-api-key"), "sk-test");
  EXPECT_EQ(s.headers.get("anthropic-beta"), "tokens-1");
  // The provider prefix is cut from the model, and the extra member x_new reaches the upstream
  // unchanged.
  EXPECT_EQ(J(s.body),
            J(R"({"model":"claude-x","messages":[{"role":"user","content":"hi"}],"x_new":1})"));
}

TEST(CountTokens, AnthropicFailures) {
  FakeUpstream refusing(reply(400, R"({"type":"error","error":{"type":"invalid_request_error",
                                       "message":"bad thing"}})"));
  // A free port has no listener, so connecting to it is a network error, while refusing does
  // answer, with an HTTP error. The two are handled differently.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testkit::freePort());
  for (const std::string& url : {refusing.url(), closed}) {
    // A new kit for each URL, as the unreachable case marks its kit offline.
    TestKit t;
    t.config(R"({"providers":{"anthropic":{"api_key":"k","base_url":")" + url + R"("}}})");
    t.setOnline(true);
    // With a key configured the bare name claude-x goes to anthropic; without one it fell to the
    // local model in the test above.
    V1Call k(*t.kit, "POST", "/v1/messages/count_tokens", countBody("claude-x"));
    if (url == closed) {
      // Unreachable: estimated for the local model, and the daemon offline.
      EXPECT_EQ(k.w.status(), 200) << k.w.body;
      EXPECT_EQ(k.w.headers().get("x-kit-token-count"), "estimate");
      EXPECT_EQ(k.w.headers().get("x-kit-fallback"),
                "anthropic unreachable; answered by local model tiny-chat");
      EXPECT_FALSE(online(*t.kit));
    } else {
      // The upstream answered, so its 400 is passed on instead of an estimate. The error type
      // becomes upstream_error, and the message keeps the upstream's words.
      EXPECT_EQ(k.w.status(), 400);
      EXPECT_EQ(k.json()["type"], "error");
      EXPECT_EQ(k.json()["error"]["type"], "upstream_error");
      EXPECT_NE(k.json()["error"]["message"].get<std::string>().find("bad thing"),
                std::string::npos);
    }
  }
}

// The wrong method gets a plain error text, while bad bodies get the Anthropic error shape. An
// empty message list is refused, and so is gpt-4o in a kit with no providers configured.
TEST(CountTokens, BadRequests) {
  TestKit t;
  struct Case {
    const char* method;
    const char* body;
    int status;
    // With nullptr just the status and the error type are checked, not the wording.
    const char* want;
  };
  const Case cases[] = {
      {"GET", "", 405, R"({"error":"POST only"})"},
      {"POST", "{", 400, nullptr},
      {"POST", R"({"model":"local","messages":[]})", 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"messages is required"}})"},
      {"POST", R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})", 400, nullptr},
  };
  for (const auto& c : cases) {
    V1Call k(*t.kit, c.method, "/v1/messages/count_tokens", c.body);
    EXPECT_EQ(k.w.status(), c.status) << c.body;
    if (c.want) {
      EXPECT_EQ(k.json(), J(c.want)) << c.body;
    } else {
      EXPECT_EQ(k.json()["error"]["type"], "invalid_request_error") << k.w.body;
    }
  }
}

// Just anthropic has a key here, so the openrouter model is not found, while auto and the local
// model are found without one.
TEST(V1, SingleModelsAndUnknownPaths) {
  TestKit t;
  t.config(R"({"providers":{"anthropic":{"api_key":"a"}}})");
  struct Case {
    const char* method;
    const char* path;
    bool anthropicClient;
    int status;
    const char* want;  // the whole body, or for errors the start of the message
  };
  const Case cases[] = {
      {"GET", "/v1/models/auto", false, 200,
       R"({"id":"auto","object":"model","owned_by":"stashd"})"},
      {"GET", "/v1/models/local:tiny-chat", true, 200,
       R"({"id":"local:tiny-chat","object":"model","owned_by":"local"})"},
      {"GET", "/v1/models/anthropic/<model>", false, 200,
       R"({"id":"anthropic/<model>","object":"model","owned_by":"anthropic"})"},
      {"GET", "/v1/models/openrouter/<model>", false, 404,
       "model \"openrouter/<model>\" not found"},
      {"GET", "/v1/models/gpt-4o", true, 404, "model \"gpt-4o\" not found"},
      {"POST", "/v1/completions", false, 404, "not found: POST /v1/completions (this gateway"},
      {"GET", "/v1/models/", true, 404, "not found: GET /v1/models/"},
      {"POST", "/v1/messages/batches", false, 404, "not found: POST /v1/messages/batches"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    // This header is what makes the gateway treat the caller as an Anthropic client.
    if (c.anthropicClient)
      h.push_back({"anthropic-version", "2023-06-01"});
    V1Call k(*t.kit, c.method, c.path, "", h);
    EXPECT_EQ(k.w.status(), c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(k.json(), J(c.want)) << c.path;
      continue;
    }
    auto e = k.json();
    EXPECT_EQ(e["error"]["type"], "not_found_error") << k.w.body;
    // A search backwards from position 0 can match at the start alone, so want is a prefix and the
    // message may go on after it.
    EXPECT_EQ(e["error"]["message"].get<std::string>().rfind(c.want, 0), 0u) << k.w.body;
    // The Anthropic shape under /v1/messages and for its clients; else OpenAI's.
    const bool anthropicShape =
        c.anthropicClient || std::string_view(c.path).starts_with("/v1/messages");
    // The Anthropic shape has a type beside error at the top level; the OpenAI shape does not.
    EXPECT_EQ(e.contains("type"), anthropicShape) << c.path;
  }
}

}  // namespace
}  // namespace stash::gateway
