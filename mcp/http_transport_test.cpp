/*
 * Drives handleMCP over real connections: each test gets its own server on a loopback port, with
 * the router wrapped in the guard, and checks the raw status, headers and body. The port is known
 * only once the server listens, so SetUp reads it before any test can send. The serving thread
 * works on the fixture's members until TearDown has shut the server down and joined it.
 */
#include "mcp/http_transport.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core/server.h"
#include "core/testkit/testkit.h"
#include "mcp/protocol.h"

namespace stash {
namespace {

// handleMCP at /mcp behind the daemon's guard, on a free port.
class HttpTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::writeFile(dir_ / "kit.json", R"({"kit_version": 1, "name": "t", "items": []})");
    kit_ = newKit(dir_.path());
    kit_->forceOffline = true;  // no online probe leaves the machine
    table_.handle("/mcp",
                  [this](http::Request& r, http::ResponseWriter& w) { handleMCP(*kit_, r, w); });
    server_ = std::make_unique<http::Server>(
        guard([this](http::Request& r, http::ResponseWriter& w) { table_(r, w); }, false));
    // Port 0 asks the system for a free port, so port() is read only after listen has succeeded.
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    port_ = server_->port();
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  void TearDown() override {
    // The shutdown comes first, because join waits for serve to return. A std::thread destroyed
    // while still joinable would end the whole test program.
    server_->shutdown();
    thread_.join();
  }

  std::optional<testkit::RawResponse> post(const std::string& body,
                                           std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    return testkit::httpRequest(port_, "POST", "/mcp", headers, body);
  }

  // Members are destroyed in reverse order, so the server goes before the router and the kit that
  // its handlers use, and the directory goes last.
  testkit::TempDir dir_;
  std::unique_ptr<Kit> kit_;
  http::Router table_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(HttpTransport, InitializeIssuesASessionId) {
  auto r = post(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), "application/json");
  // regex_match must cover the whole value: 24 lowercase hex digits with nothing before or after
  // them.
  EXPECT_TRUE(std::regex_match(r->header("mcp-session-id"), std::regex("[0-9a-f]{24}")))
      << r->header("mcp-session-id");
  EXPECT_NE(r->body.find(R"("protocolVersion":"2025-06-18")"), std::string::npos) << r->body;

  // Other messages get none, and any session id (or none) is served alike.
  for (std::vector<std::string> h :
       {std::vector<std::string>{}, {"Mcp-Session-Id: never-issued"}}) {
    r = post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("mcp-session-id"), "");
    EXPECT_EQ(r->body, R"({"jsonrpc":"2.0","id":2,"result":{}})");
  }
  // "initialize" inside a batch, or as a mere text, issues nothing.
  r = post(R"([{"jsonrpc":"2.0","id":1,"method":"initialize"}])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("mcp-session-id"), "");
  // The quoted word is in this body, so handleMCP does parse it, but the method it finds is
  // tools/call.
  r = post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"initialize"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("mcp-session-id"), "");
}

TEST_F(HttpTransport, MethodsAndEmptyAnswers) {
  struct Case {
    const char* method;
    const char* body;
    int status;
    const char* wantBody;  // nullptr: not checked
  };
  // A parse error is still a 200, since the failure is told in the JSON-RPC answer; 202 marks
  // bodies that leave nothing to answer. GET and PUT are refused before the body is read, so what
  // PUT sends does not matter.
  const Case cases[] = {
      {"POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {"POST", R"([{"method":"notifications/initialized"},{"id":null,"method":"ping"}])", 202, ""},
      {"POST", "   ", 202, ""},
      {"POST", "{oops", 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {"DELETE", "", 200, ""},
      {"GET", "", 405, "{\"error\":\"POST JSON-RPC messages to /mcp\"}\n"},
      {"PUT", "{}", 405, "{\"error\":\"POST JSON-RPC messages to /mcp\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = testkit::httpRequest(port_, c.method, "/mcp", {}, c.body);
    ASSERT_TRUE(r) << c.method << " " << c.body;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.body;
    if (c.wantBody) {
      EXPECT_EQ(r->body, c.wantBody) << c.method << " " << c.body;
    }
    if (c.status == 405) {
      EXPECT_EQ(r->header("allow"), "POST, DELETE");
    }
  }
}

TEST_F(HttpTransport, BodyOverFourMiBIs413AndTheServerGoesOn) {
  // The pad alone is as long as the cap, and the JSON around it adds 60 bytes: 4194304 + 60 =
  // 4194364, which is over.
  std::string big = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" +
                    std::string(kMcpBodyLimit, 'x') + "\"}}";
  auto r = post(big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_NE(r->body.find("\"error\""), std::string::npos) << r->body.substr(0, 200);
  // Just under the cap is served.
  std::string fits = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" +
                     std::string(kMcpBodyLimit - 100, 'x') + "\"}}";
  // With the same 60 bytes around a pad of cap - 100, this body ends 40 bytes below the cap.
  r = post(fits);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpTransport, CrossOriginPostIsRefusedByTheGuard) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    std::string origin;
    int status;
  };
  // Of these four, only the origin with the server's own host and port passes. The neighbouring
  // port shows that the same host is not enough, and "null" is the literal text browsers send for
  // an opaque origin, not a missing header.
  const Case cases[] = {{"https://evil.example", 403},
                        {"http://127.0.0.1:" + std::to_string(port_ + 1), 403},
                        {"http://127.0.0.1:" + std::to_string(port_), 200},
                        {"null", 403}};
  for (const auto& c : cases) {
    auto r = post(ping, {"Origin: " + c.origin});
    ASSERT_TRUE(r) << c.origin;
    EXPECT_EQ(r->status, c.status) << c.origin;
  }
  // A ping that reached mcpProcess would be answered with a "jsonrpc" member, so a body without
  // that word shows the refusal came earlier.
  auto r = post(ping, {"Origin: https://evil.example"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.find("jsonrpc"), std::string::npos);  // the message never ran
}

}  // namespace
}  // namespace stash
