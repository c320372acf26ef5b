/*
 * Checks how one library article is read: the byte cut, the Article built from a page, a text file
 * or a document, the error messages and the JSON endpoint. The fixture fills a FakeLibrary with
 * one book and points the kit's naut client at it, so a read goes through the client to the fake
 * and comes back converted. The zim id "files" takes another way and reads below the kit's own
 * root. Setup has to come before any read, and the unreachable case swaps the base address last.
 */
#include "library/article.h"

#include <gtest/gtest.h>

#include "core/base/http_testing.h"
#include "core/testkit/testkit.h"
#include "library/testdata/fake_library.h"
#include "library/zim_client.h"

namespace stash {
namespace {

using libtest::FakeBook;
using libtest::FakeLibrary;

// The limit counts bytes but never splits a UTF-8 character. The first text is 14 bytes long: max
// 10 would end inside the two-byte character, so the cut moves back to 9, while max 11 takes it
// whole. Zero and negative limits mean no cut at all.
TEST(CutArticle, Cases) {
  struct Case {
    std::string text;
    long long max;
    std::string want;
    bool truncated;
  };
  const Case cases[] = {
      {"123456789\xC3\xA9xyz", 10, "123456789", true},  // bytes 10 and 11 are one character
      {"123456789\xC3\xA9xyz", 11, "123456789\xC3\xA9", true},
      {"1234567890", 10, "1234567890", false},  // exactly max: not cut
      {"1234567890", 0, "1234567890", false},
      {"1234567890", -3, "1234567890", false},
  };
  for (const auto& c : cases) {
    Article a;
    a.text = c.text;
    cutArticle(a, c.max);
    EXPECT_EQ(a.text, c.want) << c.max;
    EXPECT_EQ(a.truncated, c.truncated) << c.max;
  }
}

class Articles : public ::testing::Test {
 protected:
  Articles() : lib_(books()), kit_(newKit(root_.path())) {
    setupLibrary(*kit_);
    kit_->naut->base = lib_.base();
  }
  // Static because lib_ is built from it in the initializer list, before kit_ exists.
  static std::vector<FakeBook> books() {
    FakeBook guide("guide", "guide", "Field guide");
    guide.page("water/boiling.html", "Boiling water",
               "<p>Boil water for one minute.</p><ul><li>Pot</li></ul>");
    guide.entries["notes/plain.txt"] = {"text/plain", "  plain text stays as it is\n"};
    guide.entries["files/w.pdf"] = {"application/pdf", "%PDF-1.4"};
    guide.entries["files/page.html"] = {"text/html", "<html><body><p>no title</p></body></html>"};
    guide.entries["A/Été.html"] = {"text/html", "<h1>Été</h1>"};
    // One record per line, each ending in a comma, so the file as a whole is not a JSON document.
    // The names in fp match entries under files/, and the second record has neither dsc nor aut.
    guide.entries["database.js"] = {"application/javascript",
                                    "{\"_id\": \"1\", \"ti\": \"Water manual\", \"dsc\": "
                                    "\"Treating water\", \"aut\": \"Team\", "
                                    "\"fp\": [\"w.pdf\"]},\n{\"_id\": \"2\", \"ti\": \"Page doc\", "
                                    "\"fp\": [\"page.html\"]},\n"};
    return {guide};
  }
  Result<Article> read(const std::string& zim, const std::string& path, long long max = 0) {
    return article(*kit_, {}, zim, path, max);
  }

  // The order matters: newKit needs the path of root_, and destruction in reverse drops the kit
  // before the library and the directory.
  testkit::TempDir root_;
  FakeLibrary lib_;
  std::unique_ptr<Kit> kit_;
};

TEST_F(Articles, Pages) {
  auto a = read("guide", "/water/boiling.html");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->title, "Boiling water");
  EXPECT_EQ(a->zim, "guide");
  EXPECT_EQ(a->path, "/water/boiling.html");  // as given
  EXPECT_EQ(a->url, "/kiwix/content/guide/water/boiling.html");
  EXPECT_EQ(a->contentType, "text/html; charset=utf-8");
  EXPECT_EQ(a->text, "Boiling water\n\nBoil water for one minute.\n\n- Pot");
  // note and truncated do not appear when unset, and the order of the fields is pinned too.
  EXPECT_EQ(
      json::toCompact(*a),
      "{\"title\":\"Boiling water\",\"zim\":\"guide\",\"path\":\"/water/boiling.html\","
      "\"url\":\"/kiwix/content/guide/water/boiling.html\",\"content_type\":\"text/html; "
      "charset=utf-8\",\"text\":\"Boiling water\\n\\nBoil water for one minute.\\n\\n- Pot\"}");

  auto plain = read("guide", "notes/plain.txt");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->text, "  plain text stays as it is\n");
  EXPECT_EQ(plain->title, "plain.txt");  // the last element of the path

  auto accented = read("guide", "A/Été.html");
  ASSERT_TRUE(accented);
  // Escaping works on UTF-8 bytes: É is C3 89 and é is C3 A9, while the slash stays as it is.
  EXPECT_EQ(accented->url, "/kiwix/content/guide/A/%C3%89t%C3%A9.html");
  EXPECT_EQ(lib_.count("/kiwix/content/guide/A/%C3%89t%C3%A9.html"), 1);
}

TEST_F(Articles, Documents) {
  auto pdf = read("guide", "files/w.pdf");
  ASSERT_TRUE(pdf) << pdf.error().message;
  EXPECT_EQ(pdf->title, "Water manual");
  // Built from the catalogue record as title, dsc and aut, not from the bytes of the PDF.
  EXPECT_EQ(pdf->text, "Water manual: Treating water. By Team.");
  EXPECT_EQ(pdf->note,
            "binary document (application/pdf); text extraction is not available in this "
            "version, open the url to read it");
  auto page = read("guide", "files/page.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->title, "Page doc");  // the collection's title replaces the page's
  EXPECT_EQ(page->text, "no title");
}

TEST_F(Articles, Errors) {
  struct Case {
    const char* zim;
    const char* path;
    const char* error;
  };
  // The ids with a slash or backslash fail on their form. The id ".." passes that test, and if it
  // were resolved, /kiwix/content/../catalog/v2/entries would reach the catalogue instead of a
  // book.
  const Case cases[] = {
      {"", "x", "zim and path are required"},
      {"guide", "", "zim and path are required"},
      {"a/b", "x", "bad zim id"},
      {"a\\b", "x", "bad zim id"},
      {"guide", "A/Foo", "not found in guide: A/Foo (404 Not Found)"},
      {"nosuch", "A/Foo", "not found in nosuch: A/Foo (404 Not Found)"},
      // Dot segments are not resolved on the way: the request stays in the book.
      {"guide", "../guide/water/boiling.html",
       "not found in guide: ../guide/water/boiling.html (404 Not Found)"},
      {"..", "catalog/v2/entries", "not found in ..: catalog/v2/entries (404 Not Found)"},
      {"files", "state/config.json", "only library/ and local/ files can be read"},
  };
  for (const auto& c : cases) {
    auto a = read(c.zim, c.path);
    ASSERT_FALSE(a) << c.zim << " " << c.path;
    EXPECT_EQ(a.error().message, c.error);
  }
  kit_->naut->reset();
  // Nothing listens on a free port, so the connection fails. The port differs from run to run,
  // hence the test on the start of the message.
  kit_->naut->base = "http://127.0.0.1:" + std::to_string(testkit::freePort()) + "/kiwix";
  auto down = read("guide", "water/boiling.html");
  ASSERT_FALSE(down);
  EXPECT_TRUE(
      down.error().message.starts_with("library server not reachable: GET http://127.0.0.1:"))
      << down.error().message;
}

TEST_F(Articles, Endpoint) {
  testkit::writeFile(root_ / "library/notes.md", "# Notes\n" + std::string(100, 'n'));
  http::testing::TestServer server(
      [this](http::Request& r, http::ResponseWriter& w) { handleArticle(*kit_, r, w); });
  auto ok = testkit::httpRequest(server.port(), "GET",
                                 "/api/article?zim=files&path=/library/notes.md&max=10");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // "# Notes" and its line break take 8 bytes, which leaves two of the n's under max 10. Unlike a
  // book's path, a files path loses its leading slash.
  EXPECT_EQ(ok->body,
            "{\"title\":\"Notes\",\"zim\":\"files\",\"path\":\"library/notes.md\",\"url\":\"/files/"
            "library/notes.md\",\"content_type\":\"text/markdown\",\"text\":\"# Notes\\nnn\","
            "\"truncated\":true}\n");
  auto missing = testkit::httpRequest(server.port(), "GET", "/api/article?zim=guide&path=A/Foo");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "{\"error\":\"not found in guide: A/Foo (404 Not Found)\"}\n");
  auto bad = testkit::httpRequest(server.port(), "GET", "/api/article?zim=guide&max=abc");
  EXPECT_EQ(bad->body, "{\"error\":\"zim and path are required\"}\n");
}

}  // namespace
}  // namespace stash
