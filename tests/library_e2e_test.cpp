// End to end: stashd with its supervisor running the real kiwix-serve on the
// library's fixture books (port 8724, in a private network namespace), searched
// through /api/search and read through /api/article, and the owner's files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/testkit/testkit.h"
#include "library/html_text.h"
#include "library/testdata/zim_books.h"
#include "library/zim_client.h"

namespace stash {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// SetUp only lays out the kit on disk and picks a port, so a case must call start() before it
// sends requests. A case may pass extra flags there, as LibraryServerDown does.
class LibraryE2E : public ::testing::Test {
 protected:
  // A fatal failure in here makes gtest skip the test body, so no case runs on a half-built kit.
  void SetUp() override {
    for (const auto& fixture : libtest::fixtureBooks()) {
      auto st = libtest::buildBook(fixture, root_ / "library");
      ASSERT_TRUE(st) << st.error().message;
    }
    testkit::writeFile(root_ / "kit.json",
                       R"({"kit_version": 1, "name": "Library kit", "items": []})");
    testkit::writeFile(root_ / "local/notes/water.md",
                       "# Spring water\n\nWe boiled the spring water for a minute.\n");
    // BadInput reads this file back and expects application/pdf in spite of the upper-case
    // extension.
    testkit::writeFile(root_ / "library/Manual.PDF", "%PDF-1.4\n");
    testkit::writeFile(outside_ / "secret.txt", "boiling secret\n");
    // The link sits inside local/ but its target lies in another temp directory. The target's text
    // contains "boiling", so the searches for that word would find it if links were followed.
    ASSERT_EQ(::symlink((outside_ / "secret.txt").c_str(), (root_ / "local/secret.txt").c_str()),
              0);
    port_ = testkit::freePort();
    // Each case runs in a network namespace of its own, so 8724 is free.
    ASSERT_FALSE(testkit::httpRequest(8724, "GET", "/kiwix/catalog/v2/root.xml"))
        << "port 8724 is held by another library server";
  }

  // waitReady covers the daemon alone; the library server may still be starting when this returns,
  // which is why searches go through searchLibrary.
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"serve", "--root", root_.path(), "--port",
                                     std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon_ = std::make_unique<testkit::Daemon>(args, std::vector<std::string>{"STASHD_OFFLINE=1"});
    ASSERT_TRUE(daemon_->waitReady(port_)) << daemon_->log();
  }

  // A request without an answer becomes an empty response, so callers can compare status and body
  // without testing an optional first.
  testkit::RawResponse get(const std::string& target) {
    return testkit::httpRequest(port_, "GET", target).value_or(testkit::RawResponse{});
  }
  // A wrong status is recorded but the body is still parsed. With exceptions turned off, a body
  // that is not JSON gives a discarded value instead of throwing.
  json getJSON(const std::string& target, int wantStatus = 200) {
    auto r = get(target);
    EXPECT_EQ(r.status, wantStatus) << target << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Searches until the library server (started in the background) answers.
  json searchLibrary(const std::string& q) {
    // Kept outside the loop so that the failure message can show the last reply. The query goes
    // into the URL as it is, so callers write "+" for a space.
    json hits;
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
      hits = getJSON("/api/search?log=0&q=" + q);
      for (const auto& h : hits) {
        // Hits from the owner's files can arrive before the library server is up, so only a hit
        // from elsewhere ends the wait. The whole list is returned, file hits included.
        if (h.value("zim", "") != "files")
          return hits;
      }
    }
    ADD_FAILURE() << "no library hits for " << q << ": " << hits.dump() << "\n" << daemon_->log();
    return hits;
  }
  // The pointer points into hits and is good only while that object lives unchanged; it is null
  // when no hit has exactly this URL.
  static const json* find(const json& hits, const std::string& url) {
    for (const auto& h : hits) {
      if (h.value("url", "") == url)
        return &h;
    }
    return nullptr;
  }

  // Members are destroyed in reverse order, so daemon_ goes before the directories it works in.
  testkit::TempDir root_, outside_;
  int port_ = 0;
  std::unique_ptr<testkit::Daemon> daemon_;
};

TEST_F(LibraryE2E, SearchAndReadEnglish) {
  start();
  json hits = searchLibrary("boiling+water");
  const json* page = find(hits, "/kiwix/field-guide/water/boiling.html");
  ASSERT_TRUE(page) << hits.dump();
  EXPECT_EQ((*page)["kind"], "article");
  EXPECT_EQ((*page)["path"], "water/boiling.html");
  EXPECT_EQ((*page)["source"], "Field Guide Test");
  EXPECT_TRUE(find(hits, "/files/local/notes/water.md")) << hits.dump();
  EXPECT_FALSE(find(hits, "/files/local/secret.txt"));
  // The hit's URL opens through the daemon's proxy.
  EXPECT_EQ(get((*page)["url"].get<std::string>()).status, 200);

  json a = getJSON("/api/article?zim=field-guide&path=water/boiling.html");
  // The expected text comes from the fixture's source page through the same htmlToText, so this
  // checks the way through book, server and daemon, not the conversion itself.
  PageText want =
      htmlToText(testkit::readFile(libtest::fixtureDir("lib-en") + "/water/boiling.html"));
  EXPECT_EQ(a["title"], "Boiling water");
  EXPECT_EQ(a["text"], want.text);
  EXPECT_EQ(a["content_type"], "text/html");
  EXPECT_EQ(a["url"], "/kiwix/field-guide/water/boiling.html");

  // The limit is compared in bytes: max=20 must give the first 20 bytes of the full text and set
  // the truncated flag.
  json cut = getJSON("/api/article?zim=field-guide&path=water/boiling.html&max=20");
  EXPECT_EQ(cut["text"], want.text.substr(0, 20));
  EXPECT_EQ(cut["truncated"], true);
}

TEST_F(LibraryE2E, FrenchEntryNames) {
  start();
  json hits = searchLibrary("bouleau");
  // The URL carries the space as %20, while the path field below holds the plain entry name.
  const json* page = find(hits, "/kiwix/guide-fr/feu/allumer%20un%20feu.html");
  ASSERT_TRUE(page) << hits.dump();
  EXPECT_EQ((*page)["path"], "feu/allumer un feu.html");
  EXPECT_EQ(get((*page)["url"].get<std::string>()).status, 200);

  // The "é" is sent as its UTF-8 bytes, %C3%A9, and the reply's url must carry the same escapes.
  json a = getJSON("/api/article?zim=guide-fr&path=" + escapePath("eau/ébullition.html"));
  EXPECT_EQ(a["title"], "Faire bouillir l’eau");
  EXPECT_NE(a["text"].get<std::string>().find("Au-dessus de 2 000 mètres"), std::string::npos);
  EXPECT_EQ(a["url"], "/kiwix/guide-fr/eau/%C3%A9bullition.html");
}

TEST_F(LibraryE2E, CollectionAndBookWithoutIndex) {
  start();
  json hits = searchLibrary("ranger+notes");
  const json* doc = find(hits, "/kiwix/field-guide/files/field-notes.txt");
  ASSERT_TRUE(doc) << hits.dump();
  EXPECT_EQ((*doc)["kind"], "document");
  EXPECT_EQ((*doc)["title"], "Ranger's field notes");

  // For a PDF inside a book the reply has a note naming the content type.
  json pdf = getJSON("/api/article?zim=field-guide&path=files/water-manual.pdf");
  EXPECT_EQ(pdf["title"], "Water treatment manual");
  EXPECT_EQ(pdf["content_type"], "application/pdf");
  EXPECT_NE(pdf["note"].get<std::string>().find("binary document (application/pdf)"),
            std::string::npos);

  json knots = searchLibrary("clove+hitch");
  // The first "knots" is the book's id, the second a folder inside the book.
  const json* knot = find(knots, "/kiwix/knots/knots/clove-hitch.html");
  ASSERT_TRUE(knot) << knots.dump();
  EXPECT_NEAR((*knot)["score"].get<double>(), 0.8, 1e-9);  // a title suggestion
}

TEST_F(LibraryE2E, BadInput) {
  start();
  // Waits for the library server; without it the unknown-book case could get the "not reachable"
  // error instead of "not found".
  searchLibrary("boiling");
  struct Case {
    const char* target;
    const char* error;
  };
  // Messages are compared whole, and each case expects 404, even the one with a missing parameter.
  // The "../" path aims at another book but is reported as not found in the one named.
  const Case cases[] = {
      {"/api/article?zim=nosuch&path=index.html",
       "not found in nosuch: index.html (404 Not Found)"},
      {"/api/article?zim=field-guide&path=../guide-fr/index.html",
       "not found in field-guide: ../guide-fr/index.html (404 Not Found)"},
      {"/api/article?zim=a/b&path=x", "bad zim id"},
      {"/api/article?zim=field-guide", "zim and path are required"},
      {"/api/article?zim=files&path=library/../state/logs/kiwix-serve.log",
       "only library/ and local/ files can be read"},
      {"/api/article?zim=files&path=local/secret.txt",
       "only library/ and local/ files can be read"},
  };
  for (const auto& c : cases) {
    json e = getJSON(c.target, 404);
    EXPECT_EQ(e["error"], c.error) << c.target;
  }
  // The daemon's own files and links out of the two folders are not served.
  for (const char* refused : {"/files/kit.json", "/files/state/logs/kiwix-serve.log",
                              "/files/local/secret.txt", "/files/library/"}) {
    auto r = get(refused);
    EXPECT_EQ(r.status, 404) << refused;
    // kit.json does exist, yet it gets the same body as the others, so the reply does not tell why
    // it was refused.
    EXPECT_EQ(r.body, "404 page not found\n") << refused;
  }
  auto note = get("/files/local/notes/water.md");
  EXPECT_EQ(note.status, 200);
  EXPECT_EQ(note.header("content-type"), "text/plain; charset=utf-8");
  json pdf = getJSON("/api/article?zim=files&path=library/Manual.PDF");
  EXPECT_EQ(pdf["title"], "Manual.PDF");
  EXPECT_EQ(pdf["content_type"], "application/pdf");
}

TEST_F(LibraryE2E, LibraryServerDown) {
  start({"--no-children"});
  // Asked directly, because searchLibrary would wait its 20 seconds for a library hit and then
  // fail.
  json hits = getJSON("/api/search?log=0&q=boiling+water");
  ASSERT_EQ(hits.size(), 1u) << hits.dump();
  EXPECT_EQ(hits[0]["url"], "/files/local/notes/water.md");
  json e = getJSON("/api/article?zim=field-guide&path=water/boiling.html", 404);
  // Only the start is compared, leaving the detail after the colon open.
  EXPECT_TRUE(e["error"].get<std::string>().starts_with("library server not reachable: "))
      << e.dump();
}

}  // namespace
}  // namespace stash
