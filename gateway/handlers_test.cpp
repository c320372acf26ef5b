// The three endpoints on requests built in the test: methods, bad bodies in
// either protocol's error shape, and the model list.

#include "gateway/handlers.h"

#include <gtest/gtest.h>

#include <cstring>

#include "gateway/gateway_fixture.h"
#include "gateway/test_util.h"

namespace stash::gateway {
namespace {

using namespace fixture;

// A body of size bytes of "x", produced as it is read.
class GeneratedBody : public http::BodyReader {
 public:
  explicit GeneratedBody(size_t size) : left_(size) {}
  Result<size_t> read(char* buf, size_t n) override {
    // The last read may be short, and once left_ is 0 each read returns 0. The bytes are made on
    // demand, so an oversized body needs no buffer of its own here.
    size_t take = std::min(n, left_);
    std::memset(buf, 'x', take);
    left_ -= take;
    return take;
  }

 private:
  size_t left_;
};

// Holds one response; the tests make a new one for each request so that recorded output does not
// mix.
struct Call {
  RecordingWriter w;
  nlohmann::json body() const { return J(w.body); }
};

using HandlerFn = void (*)(Kit&, http::Request&, http::ResponseWriter&);

// Calls the handler directly, past any routing, so the path is arbitrary. No headers are set
// either, which means the error shape comes from the handler and not from an "anthropic-version"
// header. body may be null for a handler that does not read it.
void call(HandlerFn h, Kit& kit, Call& c, const std::string& method, http::BodyReader* body) {
  http::Request r;
  r.method = method;
  r.path = "/v1/x";
  r.body = body;
  h(kit, r, c.w);
}

TEST(Handlers, OnlyPost) {
  TestKit t;
  for (HandlerFn h : {&handleMessages, &handleChatCompletions}) {
    for (const char* m : {"GET", "PUT", "DELETE"}) {
      Call c;
      TextBody b("{}");
      call(h, *t.kit, c, m, &b);
      EXPECT_EQ(c.w.status(), 405) << m;
      // The 405 is the same for both protocols: "error" is a plain string here, not an object.
      EXPECT_EQ(c.body(), J(R"({"error":"POST only"})")) << m;
    }
  }
}

TEST(Handlers, BadRequestsInTheirProtocolsShape) {
  TestKit t;
  struct Case {
    bool messages;
    std::string body;
    int status;
    std::string msgStart;
  };
  // The rows fail at different depths: decoding, the empty-list check, then model choice and
  // content conversion. Decoding comes first, so "max_tokens":"9" with an empty list reports bad
  // JSON, not missing messages.
  const Case cases[] = {
      {true, "not json", 400, "bad JSON: "},
      {true, R"({"model":"local","messages":"hi"})", 400, "bad JSON: "},
      {true, R"({"model":"local","max_tokens":"9","messages":[]})", 400, "bad JSON: "},
      {true, R"({"model":"local","messages":[]})", 400, "messages is required"},
      {true, "null", 400, "messages is required"},
      {true, R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})", 400,
       "unknown model \"gpt-4o\": use local"},
      {true, R"({"model":"local","messages":[{"role":"user","content":7}]})", 400,
       "message content: "},
      {false, "{", 400, "bad JSON: "},
      {false, R"({"model":"local","stream":"yes"})", 400, "bad JSON: "},
      {false, R"({"model":"local","stream_options":[]})", 400, "bad JSON: "},
      {false, "null", 400, "bad JSON: the request must be a JSON object"},
      {false, "[1]", 400, "bad JSON: "},
      {false, R"({"model":"openrouter/"})", 400, "unknown model \"openrouter/\""},
      {false, std::string(600, '[') + std::string(600, ']'), 400, "bad JSON: "},
  };
  for (const auto& c : cases) {
    Call k;
    TextBody b(c.body);
    call(c.messages ? &handleMessages : &handleChatCompletions, *t.kit, k, "POST", &b);
    EXPECT_EQ(k.w.status(), c.status) << c.body;
    auto body = k.body();
    EXPECT_EQ(body["error"]["type"], "invalid_request_error") << c.body;
    // rfind with position 0 tests for a prefix, leaving the parser's own wording after "bad JSON:
    // " open.
    EXPECT_EQ(body["error"]["message"].get<std::string>().rfind(c.msgStart, 0), 0u)
        << c.body << " → " << k.w.body;
    // A top-level "type" marks the Anthropic shape; the OpenAI shape has none.
    EXPECT_EQ(body.contains("type"), c.messages) << c.body;
    if (c.messages) {
      EXPECT_EQ(body["type"], "error");
    }
  }
}

TEST(Handlers, BodiesOverTheLimitAre413) {
  TestKit t;
  for (HandlerFn h : {&handleMessages, &handleChatCompletions}) {
    Call c;
    // One byte over the limit. The content is not JSON either, so a 413 instead of a 400 shows
    // that size is checked before decoding.
    GeneratedBody b(kGatewayBodyLimit + 1);
    call(h, *t.kit, c, "POST", &b);
    EXPECT_EQ(c.w.status(), 413);
    EXPECT_EQ(c.body()["error"]["type"], "invalid_request_error");
    EXPECT_EQ(c.body()["error"]["message"], "http: request body too large");
  }
}

TEST(Handlers, ModelList) {
  struct Case {
    bool chatModel, present;
    const char* config;
    const char* want;
  };
  // The second row has a chat model whose file is absent, and gives the same list as having none.
  // The third names tinfoil before anthropic but expects the reverse, and its openrouter entry has
  // a base_url without a key, so it is left out.
  const Case cases[] = {
      {false, false, "{}", R"([{"id":"auto","object":"model","owned_by":"stashd"}])"},
      {true, false, "{}", R"([{"id":"auto","object":"model","owned_by":"stashd"}])"},
      {true, true,
       R"({"providers":{"tinfoil":{"api_key":"t"},"anthropic":{"api_key":"a"},"openrouter":{"base_url":"http://x"}}})",
       R"([{"id":"local:tiny-chat","object":"model","owned_by":"local"},
           {"id":"auto","object":"model","owned_by":"stashd"},
           {"id":"anthropic/<model>","object":"model","owned_by":"anthropic"},
           {"id":"tinfoil/<model>","object":"model","owned_by":"tinfoil"}])"},
  };
  for (const auto& c : cases) {
    TestKit t(c.chatModel, c.present);
    t.config(c.config);
    Call k;
    call(&handleModels, *t.kit, k, "GET", nullptr);
    EXPECT_EQ(k.w.status(), 200);
    // Compares text, not parsed values, so key order and the final newline count. Parsing and
    // dumping the expected list removes the line breaks and indentation of the table above.
    EXPECT_EQ(k.w.body, json::dumpCompact(json::Json::parse(
                            std::string(R"({"object":"list","data":)") + c.want + "}")) +
                            "\n");
  }
}

}  // namespace
}  // namespace stash::gateway
