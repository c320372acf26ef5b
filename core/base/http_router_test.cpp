/*
 * Runs the router behind a real test server, so each target passes through request parsing before
 * it is routed. Handlers made by named() report which route ran in X-Route and echo the decoded
 * path as the body. The first test has a "/" route that catches leftovers; the second has none, so
 * it can reach the 404.
 */
#include <gtest/gtest.h>

#include "core/base/http.h"
#include "core/base/http_testing.h"

namespace stash::http {
namespace {

using testing::Client;
using testing::TestServer;

// Each route answers with its name and the path it saw.
Handler named(std::string name) {
  // The name is captured by copy because the handler outlives this call.
  return [name](Request& r, ResponseWriter& w) {
    w.headers().set("X-Route", name);
    writeText(w, 200, r.path);
  };
}

TEST(Router, Table) {
  Router router;
  router.handle("/api/status", named("status"));
  router.handle("/maps/", named("maps"));
  router.handle("/maps/deep/", named("deep"));
  router.handle("/mcp", named("mcp"));
  router.handle("/mcp/", named("mcp-folder"));
  router.handle("/", named("root"));
  // Must be ignored: the "/api/status" rows below still expect "status".
  router.handle("/api/status", named("second registration"));
  // The router is captured by reference, so it is declared first and destroyed after the server.
  TestServer srv([&router](Request& r, ResponseWriter& w) { router(r, w); });
  ASSERT_TRUE(srv.ok());

  struct Case {
    const char* target;
    int status;
    const char* route;      // X-Route of a 200
    const char* location;   // Location of a 301
    const char* path = "";  // the path the handler saw, when it matters
  };
  const Case cases[] = {
      {"/api/status", 200, "status", ""},
      {"/api/status?x=1", 200, "status", ""},
      {"/api/status/", 200, "root", ""},
      {"/api/statusx", 200, "root", ""},
      {"/maps/", 200, "maps", ""},
      {"/maps/a/b.pmtiles", 200, "maps", ""},
      {"/maps/deep/x", 200, "deep", ""},
      {"/maps/deeper", 200, "maps", ""},
      {"/mcp", 200, "mcp", ""},  // an exact route beats the folder redirect
      {"/nothing/here", 200, "root", ""},
      {"/a%20b", 200, "root", "", "/a b"},
      {"/maps", 301, "", "/maps/"},
      {"/maps?q=1&r=%20", 301, "", "/maps/?q=1&r=%20"},
      {"/maps/deep", 301, "", "/maps/deep/"},
      {"//api/status", 301, "", "/api/status"},
      {"/a/./b/../c", 301, "", "/a/c"},
      {"/maps/../api/status?q=1", 301, "", "/api/status?q=1"},
      {"/x/%2e%2e/api/status", 301, "", "/api/status"},
      {"/maps//x.pmtiles", 301, "", "/maps/x.pmtiles"},
      // The redirect is escaped: no "//host" a browser would take as another site.
      {"/.//evil.example/x", 301, "", "/evil.example/x"},
      {"/a/../%5C/evil.example", 301, "", "/%5C/evil.example"},
      {"/a%3Fb/../c", 301, "", "/c"},
      {"/q%3Fx/./", 301, "", "/q%3Fx/"},
  };
  for (const auto& c : cases) {
    // A new connection for each row, so no row depends on the state an earlier answer left behind.
    Client cl(srv.port());
    ASSERT_TRUE(cl.send(testing::get(c.target)));
    auto resp = cl.readResponse();
    ASSERT_TRUE(resp) << c.target;
    EXPECT_EQ(resp->status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(resp->header("x-route"), c.route) << c.target;
      // An empty path in the row means the body is not checked.
      if (*c.path) {
        EXPECT_EQ(resp->body, c.path) << c.target;
      }
    } else {
      EXPECT_EQ(resp->header("location"), c.location) << c.target;
    }
  }
}

TEST(Router, UnmatchedAndNonPathTargets) {
  Router router;
  router.handle("/only", named("only"));
  TestServer srv([&router](Request& r, ResponseWriter& w) { router(r, w); });
  ASSERT_TRUE(srv.ok());

  Client a(srv.port());
  a.send(testing::get("/other"));
  auto r = a.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");

  Client b(srv.port());
  // The target "*" does not start with a slash, so the router answers 400 before any route is
  // tried.
  b.send(testing::get("*", "", "OPTIONS"));
  r = b.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);

  // A redirect answers POST too, without a body.
  Client c(srv.port());
  // The path is cleaned before matching, so even a POST to a registered route is redirected first.
  c.send("POST /a/../only HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->header("location"), "/only");
  EXPECT_EQ(r->body, "");
}

}  // namespace
}  // namespace stash::http
