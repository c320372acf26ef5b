/*
 * Checks the tool table, the argument readers and the tools themselves by calling callTool
 * in-process, with no protocol layer in between. A typical case writes the owner's files or
 * settings into a temporary kit, passes arguments as JSON text and compares the text of the
 * returned content block. Failures come back as ordinary results marked isError, so the tests look
 * there. Weather, brief and almanac go through the shared mcpProviders(), which a test fills and
 * the fixture empties afterwards.
 */
#include "mcp/tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "core/testkit/testkit.h"
#include "gateway/gateway_fixture.h"
#include "library/zim_client.h"

namespace stash {
namespace {

// Bad JSON marks the test as failed but still yields an empty node, so the caller runs on instead
// of dereferencing an empty result.
json::Node node(const std::string& text) {
  auto n = json::parse(text);
  EXPECT_TRUE(n) << text;
  return n ? *n : json::Node{};
}

std::string textOf(const json::Json& result) {
  return result["content"][0]["text"];
}
// Looks for the key, not its value: toolText leaves isError out on success, so a written false
// would count as an error here.
bool isError(const json::Json& result) {
  return result.contains("isError");
}

// A kit whose library server is a closed port, so only the owner's files
// answer searches.
class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::writeFile(dir_ / "kit.json", R"({"kit_version": 1, "name": "t", "items": []})");
    kit_ = newKit(dir_.path());
    kit_->forceOffline = true;  // no online probe leaves the machine
    setupLibrary(*kit_);
    kit_->naut->base = "http://127.0.0.1:" + std::to_string(testkit::freePort()) + "/kiwix";
  }
  // The providers outlive a test, and the lambdas set below capture its locals by reference;
  // without this reset a later test could call into a dead stack frame.
  void TearDown() override { mcpProviders() = {}; }

  json::Json call(const std::string& name, const std::string& args) {
    return callTool(*kit_, {}, name, node(args));
  }

  // Declared before kit_ so that it is destroyed after it: the directory still exists while the
  // kit shuts down.
  testkit::TempDir dir_;
  std::unique_ptr<Kit> kit_;
};

TEST(ToolTable, OrderSchemasAndHints) {
  json::Json tools = mcpTools();
  const char* names[] = {"search_library", "read_article", "ask",     "list_maps",
                         "weather",        "brief",        "almanac", "kit_status"};
  ASSERT_EQ(tools.size(), 8u);
  // Position matters: names are compared by index, and the assertions after the loop pick tools by
  // number, such as 2 for ask and 6 for almanac.
  for (size_t i = 0; i < 8; i++) {
    const auto& t = tools[i];
    EXPECT_EQ(t["name"], names[i]);
    std::vector<std::string> keys;
    for (auto it = t.begin(); it != t.end(); ++it)
      keys.push_back(it.key());
    // Key order counts as well, so the table needs a JSON type that keeps insertion order; a
    // sorting one would put annotations first.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "title", "description", "inputSchema",
                                              "annotations"}));
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    EXPECT_TRUE(t["inputSchema"]["properties"].is_object());
    for (const auto& [k, p] : t["inputSchema"]["properties"].items()) {
      EXPECT_TRUE(p["type"].is_string() && p["description"].is_string()) << k;
    }
    EXPECT_TRUE(isTool(names[i]));
  }
  EXPECT_FALSE(isTool("Search_Library"));
  EXPECT_EQ(tools[0]["inputSchema"]["required"].dump(), R"(["query"])");
  EXPECT_EQ(tools[1]["inputSchema"]["required"].dump(), R"(["zim","path"])");
  EXPECT_EQ(tools[1]["inputSchema"]["properties"]["zim"]["description"],
            "ZIM id from search results, or \"files\"");
  EXPECT_EQ(tools[2]["inputSchema"]["required"].dump(), R"(["question"])");
  EXPECT_EQ(tools[2]["annotations"].dump(), R"({"readOnlyHint":false,"openWorldHint":true})");
  EXPECT_EQ(tools[3]["inputSchema"].dump(), R"({"type":"object","properties":{}})");
  EXPECT_EQ(tools[6]["inputSchema"]["properties"].size(), 3u);
  EXPECT_EQ(tools[7]["annotations"].dump(), R"({"readOnlyHint":true,"openWorldHint":false})");
  // For these the key must be absent altogether; an empty required array would fail.
  for (int i : {4, 5, 6, 7})
    EXPECT_FALSE(tools[i]["inputSchema"].contains("required")) << i;
}

TEST(ToolText, TextAndValues) {
  EXPECT_EQ(toolText("plain <b>").dump(), R"({"content":[{"type":"text","text":"plain <b>"}]})");
  EXPECT_EQ(toolText("bad", true).dump(),
            R"({"content":[{"type":"text","text":"bad"}],"isError":true})");
  json::Json v = {{"a", "x<y&z"}, {"n", json::Json::array({1, 2})}};
  EXPECT_EQ(textOf(toolText(v)),
            "{\n  \"a\": \"x\\u003cy\\u0026z\",\n  \"n\": [\n    1,\n    2\n  ]\n}");
}

TEST(ToolArgs, Numbers) {
  struct Case {
    const char* args;
    std::optional<double> number;
    std::optional<int> integer;
  };
  // A string is read by its leading number after blanks, so " 7.9km" gives 7.9. The integer drops
  // the fraction toward zero (-3.7 gives -3, not -4) and stops at INT_MAX for 1e30. Other types,
  // text without a number and a key in another case give no value, which stays distinct from 0. Of
  // duplicate keys the last wins.
  const Case cases[] = {
      {R"({"n": 5})", 5, 5},
      {R"({"n": "5"})", 5, 5},
      {R"({"n": " 7.9km"})", 7.9, 7},
      {R"({"n": -3.7})", -3.7, -3},
      {R"({"n": "1e3"})", 1000, 1000},
      {R"({"n": 1e30})", 1e30, INT_MAX},
      {R"({"n": "abc"})", std::nullopt, std::nullopt},
      {R"({"n": ""})", std::nullopt, std::nullopt},
      {R"({"n": true})", std::nullopt, std::nullopt},
      {R"({"n": [5]})", std::nullopt, std::nullopt},
      {R"({"n": null})", std::nullopt, std::nullopt},
      {R"({"N": 5})", std::nullopt, std::nullopt},
      {R"({"n": 1, "n": 2})", 2, 2},
  };
  for (const auto& c : cases) {
    json::Node a = node(c.args);
    EXPECT_EQ(numberArg(a, "n"), c.number) << c.args;
    EXPECT_EQ(intArg(a, "n"), c.integer) << c.args;
  }
  json::Node a = node(R"({"s": "x", "t": 5})");
  EXPECT_EQ(textArg(a, "s"), "x");
  // A value of the wrong type looks the same as a missing one, so callers need only test for empty
  // text.
  EXPECT_EQ(textArg(a, "t"), "");
  EXPECT_EQ(textArg(a, "missing"), "");
}

TEST_F(Tools, SearchLibraryLimitsAndScores) {
  // Fourteen matching notes are more than the default limit of 10, so falling back to the default
  // can be told from returning everything.
  for (int i = 0; i < 14; i++)
    testkit::writeFile(dir_ / ("local/notes/water-" + std::to_string(i) + ".md"),
                       "# Water note " + std::to_string(i) + "\n\nBoil water for a full minute.\n" +
                           std::string(i, 'x') + " water\n");
  struct Case {
    const char* limit;  // the member's JSON, or nullptr
    size_t want;
  };
  // The limit may be a number or a numeric string; absent, zero, negative or unreadable limits all
  // mean 10.
  const Case cases[] = {{nullptr, 10}, {"5", 5},   {"\"5\"", 5},
                        {"0", 10},     {"-3", 10}, {"\"x\"", 10}};
  for (const auto& c : cases) {
    std::string args = R"({"query": "boil water")";
    if (c.limit)
      args += std::string(R"(, "limit": )") + c.limit;
    args += "}";
    auto r = call("search_library", args);
    ASSERT_FALSE(isError(r)) << textOf(r);
    auto hits = json::Json::parse(textOf(r));
    EXPECT_EQ(hits.size(), c.want) << args;
    for (const auto& h : hits) {
      // Scores must be rounded to three decimals: 0.417 scales to 417 and passes, while 0.4175
      // scales to 417.5 and is off by 0.5.
      double s = h["score"].get<double>() * 1000;
      EXPECT_NEAR(s, std::round(s), 1e-6) << h.dump();
      EXPECT_EQ(h["zim"], "files");
    }
  }
  // Finding nothing is a normal answer, unlike the missing query below.
  auto none = call("search_library", R"({"query": "zeppelin"})");
  EXPECT_FALSE(isError(none));
  EXPECT_EQ(textOf(none), "No results for zeppelin");
  for (const char* args : {R"({})", R"({"query": ""})", R"({"query": 12})"}) {
    auto r = call("search_library", args);
    EXPECT_TRUE(isError(r)) << args;
    EXPECT_EQ(textOf(r), "query is required");
  }
}

TEST_F(Tools, ReadArticle) {
  // The long run of letters puts the body above 300 characters, so the 200 bound further down can
  // hold only if the text was really cut.
  testkit::writeFile(dir_ / "local/fire.md",
                     "# Fire starting\n\nUse dry tinder. " + std::string(300, 'a') + "\n");
  auto r = call("read_article", R"({"zim": "files", "path": "local/fire.md"})");
  ASSERT_FALSE(isError(r)) << textOf(r);
  std::string text = textOf(r);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with this header.
  EXPECT_EQ(
      text.rfind(
          "# Fire starting\n(zim: files, path: local/fire.md, url: /files/local/fire.md)\n\n", 0),
      0u)
      << text;
  EXPECT_EQ(text.find("[truncated]"), std::string::npos);

  r = call("read_article", R"({"zim": "files", "path": "local/fire.md", "max_chars": "40"})");
  text = textOf(r);
  EXPECT_TRUE(text.ends_with("\n\n[truncated]")) << text;
  // Room for the 78-character header, 40 characters of article and the 13 of the mark, 131
  // together.
  EXPECT_LT(text.size(), 200u);

  r = call("read_article", R"({"zim": "files", "path": "local/missing.md"})");
  EXPECT_TRUE(isError(r));
  EXPECT_NE(textOf(r).find("local/missing.md"), std::string::npos) << textOf(r);
  // Paths start at the kit root, as local/fire.md shows, so this one climbs out of the kit and
  // must be refused.
  r = call("read_article", R"({"zim": "files", "path": "../kit.json"})");
  EXPECT_TRUE(isError(r));
}

TEST_F(Tools, KitStatusIsTheStatusRecord) {
  auto r = call("kit_status", "{}");
  ASSERT_FALSE(isError(r));
  // The record is JSON inside the text block, so it takes a second parse to reach its keys.
  auto j = json::Json::parse(textOf(r));
  EXPECT_TRUE(j.is_object());
  EXPECT_TRUE(j.contains("online")) << j.dump();
}

TEST_F(Tools, FeaturesNotBuiltYetAreToolErrors) {
  for (const char* name : {"list_maps", "weather", "brief", "almanac"}) {
    // Both coordinates are given so that a complaint about a missing place cannot stand in for the
    // expected message. The providers must still be empty here.
    auto r = call(name, R"({"lat": 1, "lon": 2})");
    EXPECT_TRUE(isError(r)) << name;
    EXPECT_NE(textOf(r).find("not available yet"), std::string::npos) << textOf(r);
    EXPECT_EQ(r["content"].size(), 1u);
  }
}

TEST_F(Tools, ProvidedFeaturesGetTheirArguments) {
  // Overwritten by whichever provider ran last. The flag have means something different for each:
  // coordinates given for weather, climate for almanac, and plain true for brief.
  struct seen {
    double lat = 0, lon = 0;
    bool have = false;
    std::optional<std::chrono::year_month_day> date;
  } got;
  auto& p = mcpProviders();
  p.weather = [&](Kit&, std::stop_token, bool have, double lat, double lon) {
    got = {lat, lon, have, {}};
    // Ties the status to the flag, so the caller's isError also shows which value of have arrived.
    return weatherAnswer{have ? 200 : 503, {{"lat", lat}}};
  };
  p.brief = [&](Kit&, std::stop_token, int, double lat, double lon) -> Result<json::Json> {
    got = {lat, lon, true, {}};
    return json::Json::object();
  };
  p.almanac = [&](Kit&, std::stop_token, std::optional<std::chrono::year_month_day> date, int,
                  bool climate, double lat, double lon) -> Result<json::Json> {
    got = {lat, lon, climate, date};
    return json::Json{{"ok", true}};
  };

  auto r = call("weather", R"({"lat": "45.5", "lon": -73})");
  EXPECT_FALSE(isError(r));
  EXPECT_TRUE(got.have);
  EXPECT_EQ(got.lat, 45.5);
  // One coordinate is not a place: have is false and the missing longitude arrives as 0.
  r = call("weather", R"({"lat": 45.5})");
  EXPECT_TRUE(isError(r));  // the forecast answered 503
  EXPECT_FALSE(got.have);
  EXPECT_EQ(got.lon, 0);

  // Brief and almanac fall back to the home place when either coordinate is missing.
  r = call("brief", R"({"lat": 10})");
  EXPECT_TRUE(isError(r));
  EXPECT_EQ(textOf(r), "lat and lon are required (no home place set)");
  // Written after the kit was built, yet the next call sees it. Home replaces the pair as a whole:
  // the given latitude 10 gives way to 61.2 and is not mixed with the home longitude.
  testkit::writeFile(dir_ / "state/config.json", R"({"home": {"lat": 61.2, "lon": -149.9}})");
  r = call("brief", R"({"lat": 10})");
  EXPECT_FALSE(isError(r)) << textOf(r);
  EXPECT_EQ(got.lat, 61.2);
  EXPECT_EQ(got.lon, -149.9);

  using namespace std::chrono;
  // 2024 is a leap year, so this day exists; 2023-02-29 below has the right shape but names no
  // day.
  r = call("almanac", R"({"lat": 1, "lon": 2, "date": "2024-02-29"})");
  EXPECT_FALSE(isError(r));
  EXPECT_EQ(got.date, 2024y / February / 29);
  EXPECT_TRUE(got.have);  // climate normals asked for
  // An unusable date is no error; the provider gets no date instead. The valid call above left a
  // date in got, so a provider that was not called again would show up here.
  for (const char* bad : {"2023-02-29", "2024-2-29", "tomorrow", ""}) {
    r = call("almanac", std::string(R"({"lat": 1, "lon": 2, "date": ")") + bad + "\"}");
    EXPECT_FALSE(isError(r)) << bad;
    EXPECT_FALSE(got.date) << bad;  // today
  }
}

// The ask tool on the owner's files, with a fake local model that answers
// whole; a cloud provider at a closed port makes the local model step in.
TEST(AskTool, AnswerSourcesAndModelLine) {
  gateway::fixture::TestKit tk;
  gateway::fixture::FakeUpstream model(gateway::fixture::reply(
      200, R"({"id":"c","object":"chat.completion","model":"tiny-chat","choices":[{"index":0,)"
           R"("message":{"role":"assistant","content":"Boil it [1]."},"finish_reason":"stop"}]})"));
  tk.kit->localModelURL = model.url();
  setupLibrary(*tk.kit);
  tk.kit->naut->base = "http://127.0.0.1:" + std::to_string(testkit::freePort()) + "/kiwix";
  testkit::writeFile(tk.dir / "local/boil.md", "# Boiling\n\nBoil water for a minute.\n");

  auto r = callTool(*tk.kit, {}, "ask", node(R"({"question": "boil water", "sources": "1"})"));
  ASSERT_FALSE(isError(r)) << textOf(r);
  // Compared whole, since the [1] in the model's answer must match the numbering of the source
  // list.
  EXPECT_EQ(textOf(r),
            "Boil it [1].\n\nSources:\n[1] Boiling (local) zim=files path=local/boil.md\n"
            "\nModel: local:tiny-chat (local)");

  tk.config(R"({"providers": {"anthropic": {"api_key": "k", "base_url": "http://127.0.0.1:)" +
            std::to_string(testkit::freePort()) + R"("}}})");
  // Marked online so that being offline is not what rules out the cloud model; its closed port is.
  tk.setOnline(true);
  r = callTool(*tk.kit, {}, "ask", node(R"({"question": "boil water", "model": "anthropic/x"})"));
  ASSERT_FALSE(isError(r)) << textOf(r);
  // The wording after "fallback: " is left open, and only its presence is required.
  EXPECT_NE(textOf(r).find("\nModel: local:tiny-chat (local); fallback: "), std::string::npos)
      << textOf(r);

  r = callTool(*tk.kit, {}, "ask", node(R"({"question": "  "})"));
  EXPECT_TRUE(isError(r));
  EXPECT_EQ(textOf(r), "question is required");
  // A malformed model name is reported, whereas an unreachable provider above was replaced by the
  // local model.
  r = callTool(*tk.kit, {}, "ask", node(R"({"question": "x", "model": "nonsense model name!"})"));
  EXPECT_TRUE(isError(r)) << textOf(r);
}

}  // namespace
}  // namespace stash
