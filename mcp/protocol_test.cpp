/*
 * Feeds bodies straight to mcpProcess, with no transport between, against a small kit in a
 * temporary directory. One helper returns the raw answer for exact comparison, the other parses it
 * so that single members can be checked. Tests that need to see a tool run put their own provider
 * into the table behind mcpProviders, which is shared beyond the fixture and so is reset after
 * each test.
 */
#include "mcp/protocol.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/testkit/testkit.h"
#include "mcp/tools.h"

namespace stash {
namespace {

class Protocol : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::writeFile(dir_ / "kit.json",
                       R"({"kit_version": 1, "name": "Ridge kit", "items": []})");
    kit_ = newKit(dir_.path());
    kit_->forceOffline = true;  // no online probe leaves the machine
  }
  // A test may leave a lambda in the table that refers to its own locals; emptying it keeps a
  // later test from calling into a dead frame.
  void TearDown() override { mcpProviders() = {}; }

  std::optional<std::string> process(const std::string& body) {
    // The {} is a stop token without a stop state, so no stop is ever requested here.
    return mcpProcess(*kit_, {}, body);
  }
  // A missing answer is recorded as a failure and gives a null Json, so the test goes on instead
  // of reading an empty optional.
  json::Json result(const std::string& body) {
    auto out = process(body);
    EXPECT_TRUE(out) << body;
    return out ? json::Json::parse(*out) : json::Json();
  }

  testkit::TempDir dir_;
  std::unique_ptr<Kit> kit_;
};

TEST_F(Protocol, RawMessages) {
  struct Case {
    const char* body;
    const char* want;  // exact answer; nullptr: nothing to answer
  };
  const char* parseError =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})";
  // Answers are compared as text, so member order, the lack of spaces and the type of the id are
  // all checked: "a-1" must come back as a string.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"a-1","result":{}})"},
      // Notifications: no id, a null id, or any method under notifications/.
      {R"({"jsonrpc":"2.0","method":"ping"})", nullptr},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", nullptr},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr},
      {R"({"jsonrpc":"2.0","id":7,"method":"notifications/cancelled"})", nullptr},
      {R"({"jsonrpc":"2.0","id":2,"method":"sampling/create"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: sampling/create"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":3,"result":{"prompts":[]}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":4,"result":{"resources":[]}})"},
      // The jsonrpc member is not examined.
      {R"({"id":5,"method":"ping"})", R"({"jsonrpc":"2.0","id":5,"result":{}})"},
      // Not a message, or not one at all.
      {"{", parseError},
      {"42", parseError},
      {R"({"id":1,"method":7})", parseError},
      {R"([{"id":1,"method":"ping"},)", parseError},
      {R"([1,{"id":1,"method":"ping"}])", parseError},
      {"", nullptr},
      {" \n\t ", nullptr},
      // Batches: the responses that were produced, in order.
      {R"([{"id":1,"method":"ping"},{"method":"notifications/initialized"},{"id":2,"method":"ping"}])",
       R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":2,"result":{}}])"},
      {R"([{"method":"notifications/initialized"},{"id":null,"method":"ping"}])", nullptr},
      {"[]", nullptr},
      // tools/call params.
      {R"({"id":8,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"invalid params"}})"},
      {R"({"id":8,"method":"tools/call","params":[1]})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"invalid params"}})"},
      {R"({"id":8,"method":"tools/call","params":{"name":"kit_status","arguments":[]}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"invalid params"}})"},
      {R"({"id":8,"method":"tools/call","params":{"name":3}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"invalid params"}})"},
      {R"({"id":9,"method":"tools/call","params":{"name":"launch_rocket","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"unknown tool: launch_rocket"}})"},
  };
  for (const auto& c : cases) {
    auto got = process(c.body);
    if (!c.want) {
      EXPECT_FALSE(got) << c.body << " answered " << got.value_or("");
    } else {
      // A missing answer shows as "(nothing)" in the failure message, which tells it apart from a
      // wrong one.
      EXPECT_EQ(got.value_or("(nothing)"), c.want) << c.body;
    }
  }
}

TEST_F(Protocol, InitializeNegotiatesTheVersion) {
  struct Case {
    const char* params;  // nullptr: none
    const char* want;
  };
  // The first two versions are spoken and come back unchanged. The rest fall back to the preferred
  // one: an unknown date, a number in place of a string, a list in place of an object, and no
  // params.
  const Case cases[] = {{R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
                        {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
                        {R"({"protocolVersion":"1999-01-01"})", "2025-11-25"},
                        {R"({"protocolVersion":20250326})", "2025-11-25"},
                        {R"([])", "2025-11-25"},
                        {nullptr, "2025-11-25"}};
  for (const auto& c : cases) {
    // The object is left open so that params can follow; with nullptr the closing brace comes
    // right after the method.
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize")";
    if (c.params)
      body += std::string(R"(,"params":)") + c.params;
    body += "}";
    auto r = result(body)["result"];
    EXPECT_EQ(r["protocolVersion"], c.want) << body;
  }
  auto r = result(R"({"id":1,"method":"initialize"})")["result"];
  EXPECT_EQ(r["capabilities"].dump(), R"({"tools":{"listChanged":false}})");
  // The delimiter x is needed because the title ends in a parenthesis followed by a quote, which
  // would close a plain raw string early.
  EXPECT_EQ(r["serverInfo"].dump(),
            R"x({"name":"fern-stashd","title":"Fern kit (Ridge kit)","version":"0.1.0"})x");
  EXPECT_EQ(r["instructions"], kMcpInstructions);

  // The same kit goes on being used, so this also shows that initialize notices a changed
  // manifest. The fallback name has parentheses of its own, hence the doubled ones in the title.
  testkit::writeFile(dir_ / "kit.json", "not json");
  r = result(R"({"id":1,"method":"initialize"})")["result"];
  EXPECT_EQ(r["serverInfo"]["title"], "Fern kit ((no kit.json))");
}

TEST_F(Protocol, NotificationStillRunsTheTool) {
  std::atomic<int> calls = 0;
  // The count is the only sign that a notification ran, since its answer is dropped. One single
  // message and one batch make 2, and the request with an id below makes 3.
  mcpProviders().listMaps = [&](Kit&) -> Result<json::Json> {
    calls++;
    return json::Json::array();
  };
  EXPECT_FALSE(process(R"({"id":null,"method":"tools/call","params":{"name":"list_maps"}})"));
  EXPECT_FALSE(process(R"([{"method":"tools/call","params":{"name":"list_maps"}}])"));
  EXPECT_EQ(calls, 2);
  // Absent arguments are an empty object.
  auto r = result(R"({"id":1,"method":"tools/call","params":{"name":"list_maps"}})");
  // The list from the provider travels as text inside the result's content, so an empty one reads
  // "[]".
  EXPECT_EQ(r["result"]["content"][0]["text"], "[]");
  EXPECT_EQ(calls, 3);
}

TEST_F(Protocol, LargeBatchAnswersEveryRequestInOrder) {
  // Each round adds a ping with an id and a notification without one, so 10000 messages go in and
  // 5000 answers must come out.
  constexpr int kCount = 5000;
  std::string body = "[";
  for (int i = 0; i < kCount; i++) {
    if (i)
      body += ",";
    body += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})";
    body += R"(,{"jsonrpc":"2.0","method":"notifications/progress"})";
  }
  body += "]";
  auto r = result(body);
  // These checks stop the test on failure, because the loop below indexes r up to kCount - 1.
  ASSERT_TRUE(r.is_array());
  ASSERT_EQ(r.size(), static_cast<size_t>(kCount));
  // Notifications leave no gap in the list: the ping with id i stood at position 2 * i of the
  // batch, and its answer stands at position i.
  for (int i = 0; i < kCount; i++)
    ASSERT_EQ(r[i]["id"], i);
}

TEST_F(Protocol, ToolsListIsTheTable) {
  // The expected value is mcpTools() itself, so a new tool needs no change here; what is checked
  // is that the list passes through encoding unaltered.
  auto r = result(R"({"id":1,"method":"tools/list"})");
  EXPECT_EQ(r["result"]["tools"], mcpTools());
}

}  // namespace
}  // namespace stash
