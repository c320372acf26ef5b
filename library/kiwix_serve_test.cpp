// The library client against the real kiwix-serve (Debian's 3.3.0 speaks the
// layout without "/content/"), on the fixture books, on a free port.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/testkit/testkit.h"
#include "library/article.h"
#include "library/html_text.h"
#include "library/search.h"
#include "library/testdata/zim_books.h"
#include "library/zim_client.h"

namespace stash {
namespace {

// Building the books and starting the server happen once for the suite; each test gets its own kit
// and root directory, so tests share only the server and its books.
class RealKiwix : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    std::vector<std::string> zims;
    for (const auto& fixture : libtest::fixtureBooks()) {
      auto st = libtest::buildBook(fixture, dir_->path());
      // A failed assertion returns from this function early and leaves server_ null, which is why
      // SetUp tests the pointer before calling ready().
      ASSERT_TRUE(st) << st.error().message;
      zims.push_back(dir_->path() + "/" + fixture.file);
    }
    server_ = new libtest::KiwixServe(testkit::freePort(), zims);
  }
  static void TearDownTestSuite() {
    // The server goes first, because the books it was started with lie in the directory that is
    // deleted next.
    delete server_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(server_ && server_->ready());
    kit_ = newKit(root_.path());
    setupLibrary(*kit_);
    // Has to follow setupLibrary, since it writes through kit_->naut. From here the client talks
    // to the suite's server.
    kit_->naut->base = server_->base();
  }

  // The result points into books_, which the next call replaces, so a pointer must not be used
  // after another call to book(). The tests finish with one book before asking for the next.
  const kiwixBook* book(const std::string& id) {
    books_ = kiwixBooks(*kit_, {});
    for (const auto& b : books_) {
      if (b.id == id)
        return &b;
    }
    return nullptr;
  }

  static testkit::TempDir* dir_;
  static libtest::KiwixServe* server_;
  testkit::TempDir root_;
  std::unique_ptr<Kit> kit_;
  std::vector<kiwixBook> books_;
};

testkit::TempDir* RealKiwix::dir_ = nullptr;
libtest::KiwixServe* RealKiwix::server_ = nullptr;

TEST_F(RealKiwix, Catalogue) {
  auto books = kiwixBooks(*kit_, {});
  ASSERT_EQ(books.size(), 3u);
  // Sorted by id so that the indexes below do not depend on the order of the catalogue:
  // field-guide, guide-fr, knots.
  std::sort(books.begin(), books.end(),
            [](const kiwixBook& a, const kiwixBook& b) { return a.id < b.id; });
  EXPECT_EQ(books[0].id, "field-guide");
  EXPECT_EQ(books[0].name, "lib_en");
  EXPECT_EQ(books[0].title, "Field Guide Test");
  EXPECT_TRUE(books[0].ftIndex);
  // The two paths differ: contentPath is the prefix of the links in results, readPath the server's
  // path to the raw entries.
  EXPECT_EQ(books[0].contentPath, "/kiwix/field-guide");
  EXPECT_EQ(books[0].readPath, "/raw/field-guide/content");
  EXPECT_EQ(books[2].id, "knots");
  EXPECT_FALSE(books[2].ftIndex);
}

TEST_F(RealKiwix, FullTextAndSuggestions) {
  const kiwixBook* en = book("field-guide");
  ASSERT_TRUE(en);
  auto hits = kiwixFullText(*kit_, {}, "boiling water", 10, *en);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].path, "water/boiling.html");
  EXPECT_EQ(hits[0].url, "/kiwix/field-guide/water/boiling.html");
  EXPECT_EQ(hits[0].title, "Boiling water - Field Guide");      // the page's title element
  EXPECT_NE(hits[0].snippet.find("water"), std::string::npos);  // the <b> elements' text kept
  EXPECT_EQ(hits[0].snippet.find('<'), std::string::npos);

  const kiwixBook* fr = book("guide-fr");
  ASSERT_TRUE(fr);
  auto frHits = kiwixFullText(*kit_, {}, "bouleau", 10, *fr);
  ASSERT_EQ(frHits.size(), 1u);
  // path holds the decoded name with its spaces, while url holds the encoded form; a mix-up of the
  // two would show here.
  EXPECT_EQ(frHits[0].path, "feu/allumer un feu.html");  // percent-decoded
  EXPECT_EQ(frHits[0].url, "/kiwix/guide-fr/feu/allumer%20un%20feu.html");
  frHits = kiwixFullText(*kit_, {}, "minute", 10, *fr);
  ASSERT_EQ(frHits.size(), 2u);
  EXPECT_EQ(frHits[0].path, "eau/ébullition.html");

  const kiwixBook* knots = book("knots");
  ASSERT_TRUE(knots);
  // A book without a full-text index must give an empty list, not an error. The same word is then
  // found through suggestions.
  EXPECT_TRUE(kiwixFullText(*kit_, {}, "bowline", 10, *knots).empty());  // no index: 404
  auto sugg = kiwixSuggest(*kit_, {}, "bowline", 10, *knots);
  ASSERT_EQ(sugg.size(), 1u);
  EXPECT_EQ(sugg[0].path, "knots/bowline.html");
  // The first "knots" is the book id, the second the folder inside the book.
  EXPECT_EQ(sugg[0].url, "/kiwix/knots/knots/bowline.html");
}

TEST_F(RealKiwix, Collection) {
  const kiwixBook* en = book("field-guide");
  ASSERT_TRUE(en);
  auto cat = nautilus(*kit_, {}, *en);
  ASSERT_TRUE(cat->ok);
  ASSERT_EQ(cat->docs.size(), 2u);
  EXPECT_EQ(cat->docs[1].title, "Ranger's field notes");
  EXPECT_EQ(cat->docs[1].desc, "Notes from the north ridge spring survey");
  // A book without a collection still gives an object that can be dereferenced, with ok false.
  EXPECT_FALSE(nautilus(*kit_, {}, *book("guide-fr"))->ok);
}

TEST_F(RealKiwix, UnifiedSearch) {
  auto hits = search(*kit_, {}, "ranger notes", 20);
  ASSERT_FALSE(hits.empty());
  // Looks the document up by kind, because its place among the other hits is not what is tested.
  auto doc = std::find_if(hits.begin(), hits.end(),
                          [](const SearchResult& h) { return h.kind == "document"; });
  ASSERT_NE(doc, hits.end());
  EXPECT_EQ(doc->path, "files/field-notes.txt");
  EXPECT_EQ(doc->url, "/kiwix/field-guide/files/field-notes.txt");
  // The snippet is the collection's description followed by the author in brackets.
  EXPECT_EQ(doc->snippet, "Notes from the north ridge spring survey (A. Ranger)");

  auto knot = search(*kit_, {}, "clove hitch", 20);
  // The knots book has no full-text index, so this shows that the unified search finds pages in
  // such books too.
  ASSERT_EQ(knot.size(), 1u);
  EXPECT_EQ(knot[0].zim, "knots");
  EXPECT_EQ(knot[0].title, "Clove hitch");
}

TEST_F(RealKiwix, ArticlesReadUntouched) {
  // The entry as stored, without the toolbar 3.3.0 injects into what it shows.
  for (const auto& [zim, fixture, path] :
       {std::tuple{"field-guide", "lib-en", "water/boiling.html"},
        std::tuple{"field-guide", "lib-en", "water/filters.html"},
        std::tuple{"guide-fr", "lib-fr", "eau/ébullition.html"},
        std::tuple{"guide-fr", "lib-fr", "feu/allumer un feu.html"}}) {
    auto a = article(*kit_, {}, zim, path, 0);
    ASSERT_TRUE(a) << path << ": " << a.error().message;
    // The expected text comes from running htmlToText on the fixture file itself, so anything the
    // server added to the page would make the two differ. The last argument, 0, must leave the
    // text uncut for them to be equal.
    PageText want = htmlToText(testkit::readFile(libtest::fixtureDir(fixture) + "/" + path));
    EXPECT_EQ(a->title, want.title) << path;
    EXPECT_EQ(a->text, want.text) << path;
    EXPECT_EQ(a->url, "/kiwix/" + std::string(zim) + "/" + escapePath(path));
  }
  auto txt = article(*kit_, {}, "field-guide", "files/field-notes.txt", 0);
  ASSERT_TRUE(txt);
  // Plain text comes back byte for byte, while the title is the one from the collection's entry,
  // as in the Collection test.
  EXPECT_EQ(txt->text, testkit::readFile(libtest::fixtureDir("lib-en") + "/files/field-notes.txt"));
  EXPECT_EQ(txt->title, "Ranger's field notes");

  auto pdf = article(*kit_, {}, "field-guide", "files/water-manual.pdf", 0);
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->contentType, "application/pdf");
  EXPECT_EQ(pdf->title, "Water treatment manual");
  // For a PDF the text is a line made of title, description and author, not the document's
  // contents; the note names the content type.
  EXPECT_EQ(pdf->text,
            "Water treatment manual: Boiling, filtering and disinfecting water. By Field Team.");
  EXPECT_NE(pdf->note.find("application/pdf"), std::string::npos);

  // Three misses: an unknown entry, an unknown book, and a path that climbs into another book. The
  // last names a page that does exist in guide-fr, so resolving the ".." would find it; the
  // message must repeat the path as it was given.
  for (const auto& [zim, path, error] : {
           std::tuple{"field-guide", "A/Foo", "not found in field-guide: A/Foo (404 Not Found)"},
           std::tuple{"nosuch", "index.html", "not found in nosuch: index.html (404 Not Found)"},
           std::tuple{"field-guide", "../guide-fr/eau/ébullition.html",
                      "not found in field-guide: ../guide-fr/eau/ébullition.html (404 Not Found)"},
       }) {
    auto a = article(*kit_, {}, zim, path, 0);
    ASSERT_FALSE(a) << path;
    EXPECT_EQ(a.error().message, error);
  }
}

}  // namespace
}  // namespace stash
