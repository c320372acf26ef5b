/*
 * Runs feed() against a local fake service and a kit with its own directory, and checks the
 * answer, the requests sent and the file left on disk. The fixture plants saved entries of a
 * chosen age and calls feed() with one fixed cache name, so a test picks its path by that age and
 * by switching the kit online or not. The saved entry and the served answers carry different
 * values of "v", which tells where the data came from.
 */
#include "field/feed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/base/httpc.h"
#include "core/base/timefmt.h"
#include "field/field_testing.h"

namespace stash::field {
namespace {

using namespace std::chrono;
using namespace testing;

TEST(FeedNames, SafeNamesAndCells) {
  EXPECT_EQ(safeFeedName("nws_-33.87_151.21"), "nws_-33.87_151.21");
  // The slash, the space and the colon give one underscore each, the two bytes of "ä" one each as
  // well.
  EXPECT_EQ(safeFeedName("../a/b c:\xc3\xa4"), ".._a_b_c___");
  EXPECT_EQ(cell(52.3702, 4.8952), "52.37_4.90");
  EXPECT_EQ("nws_" + cell(-33.8688, 151.2093), "nws_-33.87_151.21");
}

class Feed : public ::testing::Test {
 protected:
  FieldKit fk;
  FakeServices fakes;
  // Must stay below fakes: members are initialised in the order of declaration, and this one calls
  // fakes.url().
  std::string url = fakes.url() + "/data?x=1";

  // A saved entry fetched `ago` before now.
  void save(const std::string& name, seconds ago, const std::string& data = R"({"v":"saved"})") {
    // The file is put together by hand instead of by feed(), so these tests also pin the format
    // that is read. Its source differs from url on purpose of the checks on r.source.
    std::string at = formatRFC3339(system_clock::now() - ago, true);
    testkit::writeFile(
        fk.dir / ("state/feeds/" + name + ".json"),
        R"({"fetched_at":")" + at + R"(","source":"https://saved.example/x","data":)" + data + "}");
  }
  feedResult get(seconds fresh = 3600s, const http::Headers& extra = {}) {
    return feed(*fk.kit, {}, "demo", url, fresh, extra);
  }
  std::string value(const feedResult& r) { return r.data.getString("v"); }
};

// The kit is offline here, so this fails with "offline" if the freshness check ever moves behind
// the online check.
TEST_F(Feed, FreshCopyWithoutAnyRequestEvenOffline) {
  save("demo", 10s);
  feedResult r = get();
  EXPECT_FALSE(r.stale);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(value(r), "saved");
  EXPECT_EQ(r.source, "https://saved.example/x");
  EXPECT_GE(r.age, 10);
  EXPECT_EQ(fakes.seen().size(), 0u);
}

TEST_F(Feed, OfflineFallsBackToTheSavedCopy) {
  save("demo", 2h);
  feedResult r = get();
  EXPECT_TRUE(r.stale);
  EXPECT_EQ(r.error, "offline");
  EXPECT_EQ(value(r), "saved");
  EXPECT_GE(r.age, 7200);
  // 2 h are 7200 s; the upper bound leaves 100 s for a slow run.
  EXPECT_LT(r.age, 7300);
  json::Json head = json::encode(feedMeta(r));
  EXPECT_EQ(head["age_seconds"], r.age);
  EXPECT_TRUE(head.contains("fetched_at"));

  std::filesystem::remove(fk.dir / "state/feeds/demo.json");
  r = get();
  EXPECT_FALSE(r.hasData);
  EXPECT_EQ(r.source, url);
  head = json::encode(feedMeta(r));
  EXPECT_EQ(head,
            json::Json::parse(R"({"error":"offline","source":")" + url + R"(","stale":true})"));
  EXPECT_EQ(fakes.seen().size(), 0u);
}

TEST_F(Feed, FetchesAndSavesAGoodAnswer) {
  fk.setOnline(true);
  save("demo", 2h);
  fakes.on("/data", testing::reply(200, R"({"v": "fresh", "list": [1, 2]})"));
  http::Headers extra;
  // Lower case against the default "Accept": the check on values() below wants a single header, so
  // setting it must replace without regard to case.
  extra.set("accept", "application/geo+json");
  extra.set("X-Extra", "1");
  feedResult r = get(1h, extra);
  EXPECT_FALSE(r.stale);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(value(r), "fresh");
  EXPECT_EQ(r.age, 0);
  EXPECT_EQ(r.source, url);
  auto seen = fakes.seen("/data");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.get("User-Agent"), httpc::userAgent());
  EXPECT_EQ(seen[0].headers.values("Accept"), std::vector<std::string>{"application/geo+json"});
  EXPECT_EQ(seen[0].headers.get("X-Extra"), "1");
  EXPECT_FALSE(testkit::exists(fk.dir / "state/feeds/demo.json.tmp"));

  // The saved copy now serves, offline too.
  fk.setOnline(false);
  feedResult again = get();
  EXPECT_FALSE(again.stale);
  EXPECT_EQ(value(again), "fresh");
  EXPECT_EQ(again.source, url);
  EXPECT_EQ(again.data.get("list")->items.size(), 2u);
}

TEST_F(Feed, BadAnswersNeverReplaceTheSavedCopy) {
  std::string page = "<html>" + std::string(994, 'x');  // 1000 bytes
  // An array of blanks, valid as a whole, but 10 bytes over the limit: the read stops before the
  // closing bracket and parsing fails despite status 200.
  std::string huge(kFeedBodyLimit + 10, ' ');
  huge.front() = '[';
  huge.back() = ']';
  struct Case {
    std::string name;
    FakeServices::Answer answer;
    std::string want;  // the error
  };
  const Case cases[] = {
      {"html 404", testing::reply(404, page, "text/html"),
       "404 Not Found: " + page.substr(0, 200) + "..."},
      {"500", testing::reply(500, "oops"), "500 Internal Server Error: oops"},
      {"garbage", testing::reply(200, "{\"v\": tru"), "200 OK: {\"v\": tru"},
      {"empty", testing::reply(200, ""), "200 OK: "},
      {"past 32 MiB", testing::reply(200, huge), "200 OK: [" + std::string(199, ' ') + "..."},
  };
  fk.setOnline(true);
  for (const auto& c : cases) {
    // Saved anew for each case, so the comparison with before does not depend on the previous one.
    save("demo", 2h);
    std::string before = fk.file("state/feeds/demo.json");
    fakes.on("/data", c.answer);
    feedResult r = get();
    EXPECT_TRUE(r.stale) << c.name;
    EXPECT_EQ(r.error, c.want) << c.name;
    EXPECT_EQ(value(r), "saved") << c.name;
    EXPECT_GE(r.age, 7200) << c.name;
    EXPECT_EQ(fk.file("state/feeds/demo.json"), before) << c.name;
  }
}

TEST_F(Feed, TransportFailuresAndCancellation) {
  fk.setOnline(true);
  save("demo", 2h);
  url = "http://127.0.0.1:" + std::to_string(testkit::freePort()) + "/closed";
  feedResult r = get();
  EXPECT_TRUE(r.stale);
  EXPECT_NE(r.error.find("GET " + url), std::string::npos) << r.error;
  EXPECT_EQ(value(r), "saved");

  // A source that never finishes its answer: the caller's stop ends the wait.
  url = fakes.url() + "/slow";
  fakes.on("/slow", testing::hang());
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto start = steady_clock::now();
  // Called directly because get() passes an empty stop token. The 5 s bound below is under the 15
  // s timeout, so passing it shows that the stop ended the wait.
  r = feed(*fk.kit, stop.get_token(), "demo", url, 1h);
  EXPECT_LT(steady_clock::now() - start, 5s);
  EXPECT_NE(r.error.find("canceled"), std::string::npos) << r.error;
  EXPECT_EQ(value(r), "saved");
}

TEST_F(Feed, ParallelMissesBothFetch) {
  fk.setOnline(true);
  // The delay gives the second thread time to miss the cache as well; if the first answer were
  // saved earlier, only one request would be counted.
  fakes.on("/data", [](http::Request&, http::ResponseWriter& w) {
    std::this_thread::sleep_for(200ms);
    w.headers().set("Content-Type", "application/json");
    w.write(R"({"v":"fresh"})");
  });
  feedResult a, b;
  {
    // Both threads are joined at the closing brace, so a and b are complete when they are read.
    std::jthread t1([&] { a = get(); }), t2([&] { b = get(); });
  }
  EXPECT_EQ(value(a), "fresh");
  EXPECT_EQ(value(b), "fresh");
  EXPECT_EQ(fakes.count("/data"), 2);
  EXPECT_EQ(value(get()), "fresh");  // the file is whole
}

}  // namespace
}  // namespace stash::field
