/*
 * Checks the search from its ranking helpers up to the HTTP endpoint. The table tests build hits
 * from bare path and score pairs and drive bookHits through lambdas that record what was asked, so
 * both the questions and the answers are compared. The SearchEndpoint fixture serves handleSearch
 * from a test server, with a fake library server and files in a temporary directory behind it. Its
 * tests look at the JSON reply, at the requests the fake received and at the activity log.
 */
#include "library/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

#include "core/base/http_testing.h"
#include "core/base/json.h"
#include "core/testkit/testkit.h"
#include "library/testdata/fake_library.h"

namespace stash {
namespace {

using libtest::FakeBook;
using libtest::FakeLibrary;

// Holds the two fields that merging and scaling depend on; results leaves the rest of SearchResult
// at its defaults.
struct Hit {
  std::string path;
  double score;
};

std::vector<SearchResult> results(const std::vector<Hit>& hits) {
  std::vector<SearchResult> out;
  for (const auto& h : hits) {
    SearchResult r;
    r.path = h.path;
    r.score = h.score;
    out.push_back(r);
  }
  return out;
}

void expectHits(const std::vector<SearchResult>& got, const std::vector<Hit>& want,
                const std::string& name) {
  // A size mismatch leaves this function at once, so the loop can't index past the end of got. The
  // calling test goes on with its next case.
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i].path, want[i].path) << name << " #" << i;
    // Products such as 0.5 * 0.7 are not exact in binary, hence the tolerance.
    EXPECT_NEAR(got[i].score, want[i].score, 1e-12) << name << " #" << i;
  }
}

TEST(BookHits, Table) {
  struct Case {
    const char* name;
    bool ftIndex;
    std::vector<std::string> terms;
    std::map<std::string, std::vector<Hit>> fullText;  // by pattern
    std::vector<Hit> docs, suggestions;
    // The expected full-text and suggestion calls in order, each written as kind, text and count.
    std::vector<std::string> wantCalls;
    std::vector<Hit> want;
  };
  // In the second case the three words find nothing together, so each is asked alone with a count
  // of 5. Page a is found by boil and again by safely but is listed once, at 1 * 0.7; c comes only
  // from water, at 0.8 * 0.7 = 0.56. Cases that list suggestions but expect no suggest call prove
  // that the source is left alone.
  const Case cases[] = {
      {"joined terms find hits",
       true,
       {"boil", "water"},
       {{"boil water", {{"a", 1}, {"b", 0.8}}}},
       {},
       {{"s", 0.8}},
       {"ft boil water 7"},
       {{"a", 1}, {"b", 0.8}}},
      {"each term alone when together nothing is found",
       true,
       {"boil", "water", "safely"},
       {{"boil", {{"a", 1}, {"b", 0.5}}},
        {"water", {{"b", 1}, {"c", 0.8}}},
        {"safely", {{"a", 1}}}},
       {},
       {},
       {"ft boil water safely 7", "ft boil 5", "ft water 5", "ft safely 5"},
       {{"a", 0.7}, {"b", 0.35}, {"c", 0.56}}},
      {"one term is not asked twice", true, {"boil"}, {}, {}, {}, {"ft boil 7"}, {}},
      {"collection documents scaled to the best, no suggestions",
       true,
       {"water"},
       {{"water", {{"a", 1}}}},
       {{"files/x.pdf", 12}, {"files/y.pdf", 3}},
       {{"s", 0.8}},
       {"ft water 7"},
       {{"a", 1}, {"files/x.pdf", 1}, {"files/y.pdf", 0.25}}},
      {"no index but documents: no suggestions",
       false,
       {"water"},
       {},
       {{"files/x.pdf", 4}},
       {{"s", 0.8}},
       {},
       {{"files/x.pdf", 1}}},
      {"no index and no documents: suggestions for the query",
       false,
       {"water"},
       {},
       {},
       {{"s1", 0.8}, {"s2", 0.8 / 1.2}},
       {"suggest  Water?  7"},
       {{"s1", 0.8}, {"s2", 0.8 / 1.2}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    BookSources src;
    src.fullText = [&](const std::string& pattern, int n) {
      calls.push_back("ft " + pattern + " " + std::to_string(n));
      auto it = c.fullText.find(pattern);
      // A pattern missing from the map finds nothing, which is how a case makes the joined words
      // fail.
      return it == c.fullText.end() ? std::vector<SearchResult>{} : results(it->second);
    };
    // Not recorded in calls, because bookHits asks the collection in each case.
    src.collection = [&] { return results(c.docs); };
    src.suggest = [&](const std::string& q, int n) {
      calls.push_back("suggest " + q + " " + std::to_string(n));
      return results(c.suggestions);
    };
    kiwixBook book;
    book.ftIndex = c.ftIndex;
    // The blanks and the question mark show that suggestions receive the raw query: they account
    // for the double spaces in the expected "suggest  Water?  7".
    auto got = bookHits(book, c.terms, " Water? ", 7, src);
    EXPECT_EQ(calls, c.wantCalls) << c.name;
    expectHits(got, c.want, c.name);
  }
}

TEST(MergeHits, Table) {
  struct Case {
    const char* name;
    std::vector<std::vector<Hit>> lists;
    int limit;
    std::vector<Hit> want;
  };
  // In the tie case the joined list has x1, x2, y1, y2 at positions 0 to 3. Ordering by score and
  // then by position gives 0, 2, 1, 3.
  const Case cases[] = {
      {"by score, high first",
       {{{"a", 0.5}, {"b", 1}}, {{"c", 0.7}}},
       10,
       {{"b", 1}, {"c", 0.7}, {"a", 0.5}}},
      {"ties keep list order, then the order of the lists",
       {{{"x1", 1}, {"x2", 0.5}}, {{"y1", 1}, {"y2", 0.5}}},
       10,
       {{"x1", 1}, {"y1", 1}, {"x2", 0.5}, {"y2", 0.5}}},
      {"cut to the limit", {{{"a", 1}, {"b", 0.9}, {"c", 0.8}}}, 2, {{"a", 1}, {"b", 0.9}}},
      {"limit 0", {{{"a", 1}}}, 0, {}},
      {"nothing", {}, 5, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<SearchResult>> lists;
    for (const auto& l : c.lists)
      lists.push_back(results(l));
    expectHits(mergeHits(lists, c.limit), c.want, c.name);
  }
}

// The best k by partial sort equal the first k of a stable sort, on lists
// full of ties (few distinct scores) and of every length around k.
TEST(BestByScore, EqualsTheStableSortsFirstK) {
  // The fixed seed repeats the same lists on each run, so a failing trial can be reproduced.
  std::mt19937 rnd(11);
  for (int trial = 0; trial < 200; trial++) {
    std::vector<SearchResult> hits(rnd() % 60);
    for (size_t i = 0; i < hits.size(); i++) {
      hits[i].path = std::to_string(i);
      // Only 0, 0.25, 0.5, 0.75 and 1 occur. All are exact in binary, so equal scores really
      // compare equal.
      hits[i].score = static_cast<double>(rnd() % 5) / 4;
    }
    std::vector<size_t> sorted(hits.size());
    for (size_t i = 0; i < sorted.size(); i++)
      sorted[i] = i;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](size_t a, size_t b) { return hits[a].score > hits[b].score; });
    // The last value asks for more than there is and must give all positions; 0 must give none.
    for (size_t k : {size_t{0}, size_t{1}, size_t{7}, size_t{20}, hits.size(), hits.size() + 3}) {
      std::vector<size_t> want(sorted.begin(), sorted.begin() + std::min(k, sorted.size()));
      EXPECT_EQ(bestByScore(hits, k), want) << "trial " << trial << " k " << k;
    }
  }
}

TEST(ScaleToBest, ZeroBestLeavesScores) {
  // With a best of 0 a division would turn the scores into NaN, and the comparison below would
  // fail.
  auto hits = results({{"a", 0}, {"b", 0}});
  scaleToBest(hits);
  EXPECT_EQ(hits[0].score, 0);
  hits = results({{"a", 4}, {"b", 2}});
  scaleToBest(hits);
  EXPECT_EQ(hits[1].score, 0.5);
}

// The whole search through /api/search: the fake library server and owner
// files in a temporary kit root.
class SearchEndpoint : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so root_ exists when newKit takes its path. The
  // kit is pointed at the fake library before the test server starts to take requests.
  SearchEndpoint() : lib_(books()), kit_(newKit(root_.path())) {
    setupLibrary(*kit_);
    kit_->naut->base = lib_.base();
    kit_->hooks.logActivity = [this](std::string_view kind, std::string_view text) {
      // The hook runs while a request is being handled, so the write is locked. The tests read
      // logged_ after the reply has come back, and handleSearch logs before it replies.
      std::lock_guard lock(mu_);
      logged_.push_back(std::string(kind) + ":" + std::string(text));
    };
    testkit::writeFile(root_ / "library/notes/water.md",
                       "# Boiling water\n\nBoil water for a minute.\n");
    testkit::writeFile(root_ / "local/answers/water-answer.md", "Water answer: boil it.\n");
    server_ = std::make_unique<http::testing::TestServer>(
        [this](http::Request& r, http::ResponseWriter& w) { handleSearch(*kit_, r, w); });
  }

  // Only the first page contains boil and water, so a query for them has exactly one hit in the
  // library.
  static std::vector<FakeBook> books() {
    FakeBook guide("guide", "guide", "Field guide");
    guide.page("water/boiling.html", "Boiling water", "<p>Boil water for one minute.</p>");
    guide.page("fire.html", "Fire", "<p>Dry tinder burns.</p>");
    return {guide};
  }

  // Gives a null value when the request fails, the status is not 200 or the body does not parse.
  // The is_array checks in the tests then fail instead of the process.
  json::Json get(const std::string& target) {
    auto r = testkit::httpRequest(server_->port(), "GET", target);
    if (!r || r->status != 200)
      return nullptr;
    auto n = json::parse(r->body);
    return n ? n->toJson() : json::Json();
  }

  testkit::TempDir root_;
  FakeLibrary lib_;
  std::unique_ptr<Kit> kit_;
  std::unique_ptr<http::testing::TestServer> server_;
  std::mutex mu_;
  std::vector<std::string> logged_;
};

TEST_F(SearchEndpoint, MergesLibraryAndOwnerHits) {
  json::Json hits = get("/api/search?q=boiling+water");
  ASSERT_TRUE(hits.is_array()) << hits.dump();
  // One article and the two owner files; the fire page has neither word.
  ASSERT_EQ(hits.size(), 3u) << hits.dump();
  // Looked up by URL because hits with equal scores may arrive in either order. The loop further
  // down checks only that scores never rise.
  std::map<std::string, std::string> kinds;
  for (const auto& h : hits) {
    kinds[h["url"].get<std::string>()] = h["kind"].get<std::string>();
    EXPECT_EQ(h.size(), 8u);  // every key, always
  }
  EXPECT_EQ(kinds["/kiwix/content/guide/water/boiling.html"], "article");
  EXPECT_EQ(kinds["/files/library/notes/water.md"], "file");
  EXPECT_EQ(kinds["/files/local/answers/water-answer.md"], "answer");
  for (size_t i = 1; i < hits.size(); i++)
    EXPECT_GE(hits[i - 1]["score"].get<double>(), hits[i]["score"].get<double>());
  EXPECT_EQ(logged_, std::vector<std::string>{"search:boiling water"});
}

TEST_F(SearchEndpoint, LimitParameter) {
  struct Case {
    const char* limit;
    const char* pageLength;
  };
  // The limit itself is not in the reply, so the test reads it from the page length that bookHits
  // passes on to the full-text search.
  const Case cases[] = {{"", "20"},    {"0", "20"},    {"101", "20"}, {"-5", "20"},
                        {"abc", "20"}, {"100", "100"}, {"3", "3"}};
  for (const auto& c : cases) {
    // Drops the requests of the previous case, so that the count of 1 belongs to this one.
    lib_.clearSeen();
    std::string target = "/api/search?q=tinder&log=0";
    // An empty string leaves the parameter out of the URL altogether.
    if (*c.limit)
      target += std::string("&limit=") + c.limit;
    ASSERT_TRUE(get(target).is_array()) << c.limit;
    EXPECT_EQ(lib_.count(std::string("/kiwix/search?content=guide&format=xml&pageLength=") +
                         c.pageLength + "&pattern=tinder"),
              1)
        << c.limit;
  }
  EXPECT_TRUE(logged_.empty());  // log=0 records nothing
}

TEST_F(SearchEndpoint, BlankQueryAsksNobody) {
  // Decodes to space, tab, space. Trimming leaves nothing, so search returns before it fetches the
  // list of books.
  json::Json hits = get("/api/search?q=+%09+");
  EXPECT_EQ(hits, json::Json::array());
  EXPECT_TRUE(lib_.seen().empty());
  EXPECT_EQ(logged_, std::vector<std::string>{"search: \t "});  // still handed to the log
}

TEST_F(SearchEndpoint, StopWordsOnlyIsOneTerm) {
  lib_.clearSeen();
  get("/api/search?q=What+is+the+best+way&log=0");
  // queryTerms drops each of these words, so the whole lower-cased query goes out as a single
  // pattern.
  EXPECT_EQ(lib_.count("/kiwix/search?content=guide&format=xml&pageLength=20&pattern=what+is+the+"
                       "best+way"),
            1);
}

TEST_F(SearchEndpoint, LibraryDownLeavesOwnerHits) {
  // Nothing listens on a free port, so the book list can't be fetched and only the file job has
  // hits.
  kit_->naut->base = "http://127.0.0.1:" + std::to_string(testkit::freePort()) + "/kiwix";
  json::Json hits = get("/api/search?q=boil&log=0");
  ASSERT_EQ(hits.size(), 2u) << hits.dump();
  EXPECT_EQ(hits[0]["zim"], "files");
  EXPECT_EQ(hits[0]["score"], 1.0);  // owner scores scaled so the best is 1
}

}  // namespace
}  // namespace stash
