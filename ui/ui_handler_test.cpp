/*
 * Tests the mapping from request paths to file names and content types, the compiled-in file set,
 * and the handler as seen by an HTTP client. The handler tests share a fixture that gives each
 * test its own temporary kit root and a running server with the handler mounted at "/". Requests
 * thus pass through the router too, including its redirects to clean paths. Expected bodies come
 * from the compiled-in set, or from files the test itself writes under the root.
 */
#include "ui/ui_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/http_testing.h"
#include "core/testkit/testkit.h"
#include "ui/ui_files.h"

namespace stash {
namespace {

using http::testing::Client;
using http::testing::Response;
using http::testing::TestServer;

TEST(UiFileName, Cases) {
  struct Case {
    const char* path;
    const char* want;
  };
  // "/ui" without a closing slash is not the prefix and stays a name of its own. A trailing slash
  // survives, as in "vendor/", and ".." stops at the root, so "/../../kit.json" ends up as plain
  // "kit.json".
  const Case cases[] = {
      {"/", "index.html"},
      {"/ui/", "index.html"},
      {"/ui", "ui"},
      {"", "index.html"},
      {"/app.js", "app.js"},
      {"/ui/app.js", "app.js"},
      {"/ui/ui/app.js", "ui/app.js"},
      {"/ui/vendor/pmtiles.js", "vendor/pmtiles.js"},
      {"/a/../app.js", "app.js"},
      {"/../../kit.json", "kit.json"},
      {"/ask", "ask"},
      {"/vendor/", "vendor/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ui::uiFileName(c.path), c.want) << c.path;
}

TEST(UiContentType, ByLastExtension) {
  EXPECT_EQ(ui::uiContentType("app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ui::uiContentType("vendor/maplibre-gl.mjs"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ui::uiContentType("style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(ui::uiContentType("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(ui::uiContentType("x.css.js"), "text/javascript; charset=utf-8");
  // No type is given for .txt, which leaves the choice to the first bytes of the file.
  EXPECT_EQ(ui::uiContentType("vendor/maplibre-LICENSE.txt"), "");
  // The dot belongs to the folder; the last element has none.
  EXPECT_EQ(ui::uiContentType("v.d/readme"), "");
}

TEST(UiFiles, HoldTheWholeInterface) {
  // The list is kept by hand, so a new interface file is checked only once its name is added here.
  for (const char* name : {"index.html", "app.js", "more.js", "style.css", "vendor/maplibre-gl.mjs",
                           "vendor/maplibre-gl-worker.mjs", "vendor/maplibre-gl.css",
                           "vendor/maplibre-contour.js", "vendor/pmtiles.js", "vendor/basemaps.js",
                           "vendor/maplibre-LICENSE.txt", "vendor/maplibre-contour-LICENSE.txt"}) {
    const ui::UiFile* f = ui::findUiFile(name);
    // ASSERT rather than EXPECT, because the next check dereferences f.
    ASSERT_NE(f, nullptr) << name;
    // Byte for byte the file of the source tree.
    EXPECT_EQ(f->bytes, testkit::readFile(testkit::sourceDir() + "/ui/" + name)) << name;
  }
  // Neither a build script nor a bare folder name may be found as an interface file.
  EXPECT_EQ(ui::findUiFile("CMakeLists.txt"), nullptr);
  EXPECT_EQ(ui::findUiFile("vendor"), nullptr);
}

// The handler behind the router, as the daemon mounts it at "/", on a kit
// root whose "ui" folder may override files.
class UiHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_ = newKit(root_.path());
    router_.handle("/api/status", [](http::Request&, http::ResponseWriter& w) {
      http::writeText(w, 200, "{}", "application/json");
    });
    router_.handle("/", uiHandler(*kit_));
    server_ = std::make_unique<TestServer>(
        [this](http::Request& r, http::ResponseWriter& w) { router_(r, w); });
    ASSERT_TRUE(server_->ok());
  }
  Response fetch(const std::string& target, const std::string& extra = "",
                 const std::string& method = "GET") {
    Client c(server_->port());
    c.send(http::testing::get(target, extra, method));
    // The answer to a HEAD request announces a length but carries no body, so the reader must be
    // told not to wait for one.
    auto r = c.readResponse(method == "HEAD");
    // ASSERT macros need a function that returns void. A failed read is therefore recorded here,
    // and the caller goes on with an empty Response.
    EXPECT_TRUE(r) << target;
    return r.value_or(Response{});
  }
  static std::string embedded(const char* name) {
    const ui::UiFile* f = ui::findUiFile(name);
    // A missing name gives an empty string instead of a crash; that the names exist is checked by
    // HoldTheWholeInterface.
    return f ? std::string(f->bytes) : std::string();
  }

  // The order matters, since members are destroyed in reverse: server_ goes first, while the
  // router_ that its lambda calls still exists, and the temporary folder goes last.
  testkit::TempDir root_;
  std::unique_ptr<Kit> kit_;
  http::Router router_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(UiHandler, ServesTheCompiledInFiles) {
  struct Case {
    const char* target;
    const char* file;
    const char* type;
    bool noCache;
  };
  // Only the index page is expected to carry "no-cache". The "?v=2" row shows that a query is not
  // part of the file name.
  const Case cases[] = {
      {"/", "index.html", "text/html; charset=utf-8", true},
      {"/ui/", "index.html", "text/html; charset=utf-8", true},
      {"/index.html", "index.html", "text/html; charset=utf-8", true},
      {"/ui/app.js", "app.js", "text/javascript; charset=utf-8", false},
      {"/app.js", "app.js", "text/javascript; charset=utf-8", false},
      {"/ui/more.js?v=2", "more.js", "text/javascript; charset=utf-8", false},
      {"/ui/style.css", "style.css", "text/css; charset=utf-8", false},
      {"/ui/vendor/maplibre-gl.mjs", "vendor/maplibre-gl.mjs", "text/javascript; charset=utf-8",
       false},
      {"/ui/vendor/maplibre-gl.css", "vendor/maplibre-gl.css", "text/css; charset=utf-8", false},
      // No type of its own: the first bytes decide.
      {"/ui/vendor/maplibre-LICENSE.txt", "vendor/maplibre-LICENSE.txt",
       "text/plain; charset=utf-8", false},
  };
  for (const auto& c : cases) {
    Response r = fetch(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.header("content-type"), c.type) << c.target;
    // An empty string here stands for a response without the header.
    EXPECT_EQ(r.header("cache-control"), c.noCache ? "no-cache" : "") << c.target;
    EXPECT_EQ(r.body, embedded(c.file)) << c.target;
  }
  // HEAD: the head alone.
  Response head = fetch("/ui/app.js", "", "HEAD");
  EXPECT_EQ(head.status, 200);
  // HEAD must announce the length of the whole file, although no byte of it follows.
  EXPECT_EQ(head.header("content-length"), std::to_string(embedded("app.js").size()));
  EXPECT_EQ(head.body, "");
}

TEST_F(UiHandler, DeepLinksGetThePageAndMissingFilesA404) {
  // None of these has a dot in its last element. "/ui" belongs here because it maps to the name
  // "ui", which is no file, and "/settings/" because the trailing slash is ignored.
  for (const char* target : {"/ask", "/ui/search", "/settings/", "/a/b/c", "/ui"}) {
    Response r = fetch(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << target;
    EXPECT_EQ(r.body, embedded("index.html")) << target;
  }
  // Each of these ends in an element with a dot once the path is clean, so none falls back to the
  // page. That includes "/v1.2/", whose last element is "v1.2".
  for (const char* target : {"/nope.js", "/ui/vendor/none.css", "/favicon.ico", "/kit.json",
                             "/ui/../state/config.json", "/state/config.json", "/v1.2/"}) {
    Response r = fetch(target);
    if (r.status == 301) {  // unclean: the router sends it to the clean path first
      // Only one redirect is followed, so the clean path has to give the 404 by itself.
      r = fetch(r.header("location"));
    }
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
    EXPECT_EQ(r.header("cache-control"), "") << target;
  }
}

TEST_F(UiHandler, KitFilesOverrideTheCompiledInOnes) {
  // These files are written after SetUp has built the handler, so the test also shows that
  // overrides are looked up per request and need no restart.
  testkit::writeFile(root_ / "ui/style.css", "body { color: red }\n");
  testkit::writeFile(root_ / "ui/index.html", "<!doctype html><p>kit page</p>\n");
  testkit::writeFile(root_ / "ui/extra/readme", "plain words\n");
  testkit::writeFile(root_ / "ui/vendor/pmtiles.js", "var pmtiles = {};\n");
  // Lies beside the "ui" folder, not in it; the last check of this test tries to reach it.
  testkit::writeFile(root_ / "kit.json", "{\"name\": \"secret\"}");
  ::mkdir((root_ / "ui/folder.js").c_str(), 0755);  // a folder is no file

  Response css = fetch("/ui/style.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body { color: red }\n");
  EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
  // Last-Modified comes from the file on disk, and the conditional request below sends it back.
  EXPECT_FALSE(css.header("last-modified").empty());
  EXPECT_EQ(fetch("/style.css").body, "body { color: red }\n");

  // Ordinary file serving: ranges and modification times.
  Response part = fetch("/ui/style.css", "Range: bytes=0-3\r\n");
  // Both ends of a byte range are included, so 0-3 is four bytes: "body".
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "body");
  Response same =
      fetch("/ui/style.css", "If-Modified-Since: " + css.header("last-modified") + "\r\n");
  // The file has not changed since the time it reported itself, so the server answers without
  // sending it again.
  EXPECT_EQ(same.status, 304);

  Response index = fetch("/");
  EXPECT_EQ(index.body, "<!doctype html><p>kit page</p>\n");
  // The header depends on the name and is set before a source is chosen, so an overriding index
  // page gets it too.
  EXPECT_EQ(index.header("cache-control"), "no-cache");
  EXPECT_EQ(index.header("content-type"), "text/html; charset=utf-8");

  EXPECT_EQ(fetch("/ui/vendor/pmtiles.js").body, "var pmtiles = {};\n");
  EXPECT_EQ(fetch("/ui/vendor/pmtiles.js").header("content-type"),
            "text/javascript; charset=utf-8");
  // "readme" has no extension, so its type has to come from its content.
  EXPECT_EQ(fetch("/extra/readme").header("content-type"), "text/plain; charset=utf-8");

  // A folder under ui/ is not served; a path cannot climb out of ui/.
  EXPECT_EQ(fetch("/ui/folder.js").status, 404);
  // app.js has no override and still comes from the compiled-in set, although other files in the
  // folder are replaced.
  EXPECT_EQ(fetch("/ui/app.js").body, embedded("app.js"));
  // "%2e%2e" is ".." in percent-encoding, so the climb is not visible in the raw request text.
  // Only the body is compared, so the test does not depend on which status comes back.
  Response out = fetch("/ui/%2e%2e/kit.json");
  EXPECT_NE(out.body, "{\"name\": \"secret\"}");
}

}  // namespace
}  // namespace stash
