/*
 * Exercises the library client first as plain functions on literal text, then over HTTP against a
 * fake server on the local machine. The network tests share one shape: a FakeLibrary serves some
 * books, a FakeKit points its kit at a base address, and the test checks both the results and how
 * often a path was requested. Those request counts are what make caching visible. Cache and
 * failure times live in kit.naut, so tests age them by hand instead of waiting.
 */
#include "library/zim_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/base/httpc.h"
#include "core/testkit/testkit.h"
#include "library/testdata/fake_library.h"

namespace stash {
namespace {

using libtest::FakeBook;
using libtest::FakeLibrary;

TEST(PyUnquote, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The raw literals hold real backslashes, so the inputs are escapes as a script would spell
  // them. An escaped quote or backslash loses its backslash, \n turns into a space, and \t keeps
  // both characters. In the last case the final quote still counts as the closing one, which
  // leaves a lone backslash at the end.
  const Case cases[] = {
      {"'", "'"},  // one byte: unchanged
      {"''", ""},
      {R"('It\'s')", "It's"},
      {R"("say \"hi\"")", R"(say "hi")"},
      {R"('a\\n')", R"(a\n)"},  // an escaped backslash is not re-read as the start of \n
      {R"('line\nbreak')", "line break"},
      {R"('tab\tstays')", R"(tab\tstays)"},
      {R"('end\')", R"(end\)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pyUnquote(c.in), c.want) << c.in;
}

TEST(ParseNautilus, Documents) {
  const std::string script = R"js(var DATABASE = [
{"_id": "1", "ti": 'Ranger\'s notes', "aut": "A. \"Doc\" Smith", "dsc": "Two\nlines", "fp": ["first.pdf", "second.pdf"]},
{ '_id':'2', 'ti':"old", 'ti':"new", 'fp' : [ 'b.epub' ] }
{"_id": "3", "dsc": "no title or file"},
{"_id": "4", "fp": ["only-file.pdf"]},
{"name": "no id", "ti": "skipped"},
{"_id": "5", "ti": "cut in half"
];
)js";
  // Entries 1, 2 and 4 survive. Entry 3 has neither title nor file, the next one has no _id, and
  // entry 5 never closes its brace. The missing comma after entry 2 does not stop the scan.
  auto docs = parseNautilus(script);
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].title, "Ranger's notes");
  EXPECT_EQ(docs[0].author, R"(A. "Doc" Smith)");
  EXPECT_EQ(docs[0].desc, "Two lines");
  EXPECT_EQ(docs[0].file, "first.pdf");
  EXPECT_EQ(docs[1].title, "new");  // a later key replaces an earlier one
  EXPECT_EQ(docs[1].file, "b.epub");
  EXPECT_EQ(docs[2].title, "");
  EXPECT_EQ(docs[2].file, "only-file.pdf");
  // A title alone is not enough: without an _id the object is dropped.
  EXPECT_TRUE(parseNautilus("var DATABASE = [{\"ti\": \"x\"}];").empty());
}

TEST(ParseNautilus, HostileInputStaysCorrect) {
  // Unclosed objects and literals over 16 MiB: RE2 reads them in one pass.
  std::string hostile;
  // Each round opens an object and a quoted literal whose inner quotes are escaped, and never
  // closes the brace, so none of the repeats forms a document.
  while (hostile.size() < 17u * 1024 * 1024)
    hostile += "{\"_id\": \"x\", \"ti\": '\\'\\'\\'";
  // The one complete object comes last, so finding it proves that the scan got through everything
  // before it.
  hostile += "\n{\"_id\": \"y\", \"ti\": \"last\", \"fp\": [\"z.pdf\"]}\n";
  auto docs = parseNautilus(hostile);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].title, "last");
}

TEST(EscapePath, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Slashes stay as they are, even leading and doubled ones, and UTF-8 is escaped byte by byte: é
  // is the two bytes C3 A9. Of the punctuation, ; , ? # and % are escaped while $ & + : = @ pass
  // through.
  const Case cases[] = {
      {"", ""},
      {"A/été.html", "A/%C3%A9t%C3%A9.html"},
      {"a b;c,d?e#f%", "a%20b%3Bc%2Cd%3Fe%23f%25"},
      {"keep-_.~$&+:=@", "keep-_.~$&+:=@"},
      {"/lead//double/", "/lead//double/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(escapePath(c.in), c.want) << c.in;
  // The strict form also escapes segments that are exactly "." or "..", while the dot inside "c.d"
  // stays.
  EXPECT_EQ(escapePathStrict("a/../b/./c.d"), "a/%2E%2E/b/%2E/c.d");
  // Here the whole string is one segment, so its slash is escaped too.
  EXPECT_EQ(escapeSegment("team/kit 1"), "team%2Fkit%201");
  EXPECT_EQ(escapeSegment(".."), "%2E%2E");
}

TEST(BookFeed, BothLayouts) {
  const std::string feed = R"(<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:opds="https://specs.opds.io/opds-1.2">
  <entry><title>Current</title><name>cur_name</name><tags>_ftindex:yes;_pictures:no</tags>
    <link type="text/html" href="/kiwix/content/older_id" />
    <link type="text/html" href="/kiwix/content/cur_id/" /></entry>
  <entry><title>Debian</title><name>deb_name</name><tags>_ftindex:yes;_ftindex:yes</tags>
    <link href="/kiwix/catalog/v2/illustration/deb/" type="image/png"/>
    <link type="text/html" href="/kiwix/deb" /></entry>
  <entry><title>Images only</title><name>img</name>
    <link type="image/png" href="/kiwix/content/img/x.png"/>
    <link type="application/x-zim" href="/kiwix/content/img.zim"/></entry>
  <entry><title>No index</title><name>plain</name><tags>a;_ftindex:no;b</tags>
    <link type="text/html" href="/kiwix/content/plain"/></entry>
</feed>)";
  auto books = parseBookFeed(feed);
  ASSERT_TRUE(books) << books.error().message;
  // Four entries give three books: "Images only" has no text/html link and is left out.
  ASSERT_EQ(books->size(), 3u);
  const kiwixBook& cur = (*books)[0];
  EXPECT_EQ(cur.id, "cur_id");  // the last qualifying link wins
  EXPECT_EQ(cur.name, "cur_name");
  EXPECT_EQ(cur.title, "Current");
  EXPECT_TRUE(cur.ftIndex);
  // The link ended in a slash, which is removed so that entry paths can be joined with exactly
  // one.
  EXPECT_EQ(cur.contentPath, "/kiwix/content/cur_id");
  EXPECT_EQ(cur.readPath, "/content/cur_id");
  const kiwixBook& deb = (*books)[1];
  EXPECT_EQ(deb.id, "deb");
  // This link lacks the /content/ step. The id is then the last path segment, and the read path
  // takes the /raw/<id>/content form instead of /content/<id>.
  EXPECT_EQ(deb.contentPath, "/kiwix/deb");
  EXPECT_EQ(deb.readPath, "/raw/deb/content");
  EXPECT_EQ(entryURL(deb, "a b/é.html"), "/kiwix/deb/a%20b/%C3%A9.html");
  EXPECT_FALSE((*books)[2].ftIndex);
  // Mismatched tags and an empty body are both errors, not a feed with no books.
  EXPECT_FALSE(parseBookFeed("<html><body>404</p></html>"));
  EXPECT_FALSE(parseBookFeed(""));
}

// A kit whose library client talks to the fake server.
struct FakeKit {
  explicit FakeKit(const std::string& base, std::chrono::milliseconds timeout = kKiwixTimeout)
      : kit(newKit(root.path())) {
    setupLibrary(*kit);
    kit->naut->base = base;
    kit->naut->timeout = timeout;
  }
  // Declared before kit because the constructor's initializer reads root.path() and members are
  // built in declaration order. On destruction the kit goes first, while root is still alive.
  testkit::TempDir root;
  std::unique_ptr<Kit> kit;
};

// The tests rely on this order: books[0] is the guide with a full-text index and a database.js,
// books[1] is the plain book with neither. The third has no HTML link, so the client never lists
// it.
std::vector<FakeBook> guideBooks() {
  FakeBook guide{"guide_2024", "guide", "Field guide"};
  guide.page("water/boiling.html", "Boiling water", "<p>Boil water for one minute.</p>")
      .page("water/filters.html", "Water filters", "<p>Filters remove grit from water.</p>")
      .page("A/Été.html", "Été", "<p>Summer water.</p>");
  guide.entries["database.js"] = {"application/javascript",
                                  "{\"_id\": \"1\", \"ti\": \"Water manual\", \"dsc\": \"Treating "
                                  "water\", \"fp\": [\"w.pdf\"]},\n"};
  FakeBook plain{"plain", "plain", "Plain book"};
  plain.tags = "_ftindex:no";
  plain.page("knots/bowline.html", "Bowline", "<p>A fixed loop.</p>");
  FakeBook pictures{"pics", "pics", "Pictures"};
  pictures.htmlLink = false;
  return {guide, plain, pictures};
}

TEST(LibraryClient, CurrentLayout) {
  FakeLibrary lib(guideBooks());
  FakeKit fk(lib.base());
  Kit& kit = *fk.kit;

  auto books = kiwixBooks(kit, {});
  ASSERT_EQ(books.size(), 2u);  // the book with only image links is left out
  EXPECT_EQ(books[0].id, "guide_2024");
  EXPECT_EQ(books[0].contentPath, "/kiwix/content/guide_2024");
  EXPECT_FALSE(books[1].ftIndex);

  auto hits = kiwixFullText(kit, {}, "water", 10, books[0]);
  ASSERT_EQ(hits.size(), 3u);
  // The key is the exact request target, so this also pins the parameter order and the escaping of
  // the query string.
  EXPECT_EQ(lib.count("/kiwix/search?content=guide_2024&format=xml&pageLength=10&pattern=water"),
            1);
  EXPECT_EQ(hits[0].path, "A/Été.html");                                     // percent-decoded
  EXPECT_EQ(hits[0].url, "/kiwix/content/guide_2024/A/%C3%89t%C3%A9.html");  // as received
  EXPECT_EQ(hits[0].title, "Été");
  EXPECT_EQ(hits[0].snippet, "…water in A/Été.html…");  // escaped markup stripped
  EXPECT_EQ(hits[0].kind, "article");
  EXPECT_EQ(hits[0].source, "Field guide");
  EXPECT_DOUBLE_EQ(hits[0].score, 1.0);
  // Scores fall with rank: 1.0 for the first hit, then 1 / 1.15, about 0.87, for the second.
  EXPECT_DOUBLE_EQ(hits[1].score, 1 / 1.15);

  auto sugg = kiwixSuggest(kit, {}, "bow", 5, books[1]);
  ASSERT_EQ(sugg.size(), 1u);  // the "pattern" entry is not an article
  EXPECT_EQ(sugg[0].url, "/kiwix/content/plain/knots/bowline.html");
  // The best suggestion starts at 0.8, below the 1.0 of the best full-text hit.
  EXPECT_DOUBLE_EQ(sugg[0].score, 0.8);
  EXPECT_EQ(lib.count("/kiwix/suggest?content=plain&count=5&term=bow"), 1);

  auto cat = nautilus(kit, {}, books[0]);
  ASSERT_TRUE(cat->ok);
  EXPECT_EQ(cat->docs[0].file, "w.pdf");
  EXPECT_FALSE(nautilus(kit, {}, books[1])->ok);  // 404: negative, cached
  // Both repeats must come from the cache, the 404 included, so each count below stays at one.
  nautilus(kit, {}, books[0]);
  nautilus(kit, {}, books[1]);
  EXPECT_EQ(lib.count("/kiwix/content/guide_2024/database.js"), 1);
  EXPECT_EQ(lib.count("/kiwix/content/plain/database.js"), 1);
}

TEST(LibraryClient, CachesAndReset) {
  FakeLibrary lib(guideBooks());
  FakeKit fk(lib.base());
  Kit& kit = *fk.kit;
  auto books = kiwixBooks(kit, {});
  kiwixBooks(kit, {});
  nautilus(kit, {}, books[0]);
  EXPECT_EQ(lib.count("/kiwix/catalog/v2/entries"), 1);
  // The library server starting again empties both caches.
  ASSERT_TRUE(kit.hooks.kiwixStarted);
  // Calls the hook directly, as no real library server is started here.
  kit.hooks.kiwixStarted();
  kiwixBooks(kit, {});
  nautilus(kit, {}, books[0]);
  EXPECT_EQ(lib.count("/kiwix/catalog/v2/entries"), 2);
  EXPECT_EQ(lib.count("/kiwix/content/guide_2024/database.js"), 2);
  // Older than a minute: asked again.
  kit.naut->booksAt -= std::chrono::seconds(61);
  kiwixBooks(kit, {});
  EXPECT_EQ(lib.count("/kiwix/catalog/v2/entries"), 3);
}

TEST(LibraryClient, RefusingServerIsNotAskedAgainForAMoment) {
  FakeLibrary lib(guideBooks());
  // The port was free a moment ago and nothing is started on it, so a connection is expected to be
  // refused at once rather than time out.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testkit::freePort()) + "/kiwix";
  FakeKit fk(closed);
  Kit& kit = *fk.kit;
  EXPECT_TRUE(kiwixBooks(kit, {}).empty());  // refused
  // Within the moment the server counts as down, even where one now listens.
  kit.naut->base = lib.base();
  EXPECT_TRUE(kiwixBooks(kit, {}).empty());
  // A count of zero shows that the empty list came from the remembered refusal and not from a
  // request.
  EXPECT_EQ(lib.count("/kiwix/catalog/v2/entries"), 0);
  // The server (re)started: asked at once.
  kit.hooks.kiwixStarted();
  EXPECT_EQ(kiwixBooks(kit, {}).size(), 2u);
  // And a refusal long enough ago is not held against it either.
  kit.naut->reset();
  kit.naut->base = closed;
  EXPECT_TRUE(kiwixBooks(kit, {}).empty());
  kit.naut->base = lib.base();
  // Shifts the refusal back by its whole lifetime, which makes it expire without a wait.
  kit.naut->downAt -= kDownLife;
  EXPECT_EQ(kiwixBooks(kit, {}).size(), 2u);
}

TEST(LibraryClient, GarbageGivesNothingAndIsNotCached) {
  FakeLibrary lib(guideBooks());
  FakeKit fk(lib.base());
  Kit& kit = *fk.kit;
  auto books = kiwixBooks(kit, {});
  ASSERT_EQ(books.size(), 2u);
  // The books were needed for the calls below, but their cached list would keep the first of them
  // from reaching the garbage.
  kit.naut->reset();
  lib.garbage = true;
  EXPECT_TRUE(kiwixBooks(kit, {}).empty());
  EXPECT_TRUE(kiwixFullText(kit, {}, "water", 5, books[0]).empty());
  EXPECT_TRUE(kiwixSuggest(kit, {}, "bow", 5, books[1]).empty());
  EXPECT_FALSE(nautilus(kit, {}, books[0])->ok);  // 200 but no documents
  lib.garbage = false;
  EXPECT_EQ(kiwixBooks(kit, {}).size(), 2u);
}

TEST(LibraryClient, SlowServerEndsAtTheBound) {
  FakeLibrary lib(guideBooks());
  FakeKit fk(lib.base(), std::chrono::milliseconds(300));
  Kit& kit = *fk.kit;
  lib.delayMs = 10000;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(kiwixBooks(kit, {}).empty());
  // Built by hand, because no list can be fetched while the server is this slow.
  kiwixBook b{"guide_2024",         "guide", "Field guide", true, "/kiwix/content/guide_2024",
              "/content/guide_2024"};
  EXPECT_FALSE(nautilus(kit, {}, b)->ok);
  // Two calls bounded at 300 ms each should take about 0.6 s. The 5 s limit leaves room for a busy
  // machine yet stays below a single 10 s server delay.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Nothing was cached: once the server answers, both are read.
  lib.delayMs = 0;
  EXPECT_EQ(kiwixBooks(kit, {}).size(), 2u);
  EXPECT_TRUE(nautilus(kit, {}, b)->ok);
}

TEST(LibraryClient, OversizedIndexIsCut) {
  FakeBook big("big", "big", "Big collection");
  std::string script = "{\"_id\": \"1\", \"ti\": \"Early\", \"fp\": [\"early.pdf\"]},\n";
  // Pads the script to 20 bytes short of the limit. The second object is 32 bytes long, so the cut
  // falls inside it.
  script += std::string(kNautilusLimit - script.size() - 20, ' ');
  // This object straddles the cut and the next one lies beyond it: both lost.
  script += "{\"_id\": \"2\", \"ti\": \"Straddling\"},\n{\"_id\": \"3\", \"ti\": \"Late\"},\n";
  big.entries["database.js"] = {"application/javascript", script};
  FakeLibrary lib({big});
  FakeKit fk(lib.base());
  auto books = kiwixBooks(*fk.kit, {});
  ASSERT_EQ(books.size(), 1u);
  auto cat = nautilus(*fk.kit, {}, books[0]);
  // Reaching the limit is not a failure: what was read before the cut still counts.
  ASSERT_TRUE(cat->ok);
  ASSERT_EQ(cat->docs.size(), 1u);
  EXPECT_EQ(cat->docs[0].title, "Early");
}

TEST(LibraryClient, ServerDown) {
  FakeKit fk("http://127.0.0.1:" + std::to_string(testkit::freePort()) + "/kiwix");
  Kit& kit = *fk.kit;
  EXPECT_TRUE(kiwixBooks(kit, {}).empty());
  // kiwixBooks turns a failure into an empty list, while fetchBooks hands the error itself to the
  // caller.
  auto got = fetchBooks(kit, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::network);
}

}  // namespace
}  // namespace stash
