/*
 * Tests the text helpers on their own, then the whole path of POST /api/ask. The fixture runs
 * handleAsk on a test server, with a kit holding six Markdown notes and a fake chat server as its
 * local model. A request thus goes from the test through the handler, the search and the gateway
 * to the fake, whose recorded bodies show what the model was asked. Cloud cases add a second
 * upstream or a closed port through the kit's config.
 */
#include "library/ask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "core/base/http_testing.h"
#include "gateway/gateway_fixture.h"
#include "library/search.h"
#include "library/terms.h"
#include "library/zim_client.h"

namespace stash {
namespace {

using namespace std::chrono_literals;
using gateway::fixture::eventsOf;
using gateway::fixture::FakeUpstream;

TEST(Slugify, Cases) {
  // Bytes outside ASCII letters and digits act as separators and are not transliterated: "ÉTÉ"
  // keeps just its T, and a Cyrillic question has nothing left, which gives "answer".
  struct Case {
    std::string text, want;
  };
  std::string seventy;
  for (int i = 0; i < 7; i++)
    seventy += "abcdefghi ";
  const Case cases[] = {
      {"How do I purify water?", "how-do-i-purify-water"},
      {"  --Snake bite: first aid!--  ", "snake-bite-first-aid"},
      {"ÉTÉ à Paris", "t-paris"},
      {"Как очистить воду", "answer"},
      {"", "answer"},
      {"???", "answer"},
      // 70 letters and blanks: cut to 60 bytes, which end in "-", trimmed again.
      {seventy, "abcdefghi-abcdefghi-abcdefghi-abcdefghi-abcdefghi-abcdefghi"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(slugify(c.text), c.want) << c.text;
  // One long run has no dash to cut at, so it is cut inside the word.
  EXPECT_LE(slugify(std::string(200, 'z')).size(), 60u);
}

TEST(PickPassages, WholeTextWhenItFits) {
  auto terms = queryTerms("boil water");
  EXPECT_EQ(pickPassages("  \nBoil water.\nDone.\n\n ", terms, 1000), "Boil water.\nDone.");
  // Exactly the budget still counts as fitting.
  EXPECT_EQ(pickPassages("abc", terms, 3), "abc");
}

TEST(PickPassages, BestLinesWithNeighboursAndGaps) {
  const std::string text =
      "Water guide\n"
      "Intro text about many things here.\n"
      "Nothing relevant in this line at all.\n"
      "Before the boil line.\n"
      "Boil water for one minute to purify it.\n"
      "After the boil line.\n"
      "More filler text that should be left out.\n"
      "Filler again and again and again.\n"
      "Filter water through cloth first.\n"
      "Last line.";
  auto terms = queryTerms("boil water filter");
  // The first line (short enough) and the best line with both neighbours;
  // the second-best group no longer fits.
  EXPECT_EQ(pickPassages(text, terms, 100),
            "Water guide\n...\nBefore the boil line.\nBoil water for one minute to purify it.\n"
            "After the boil line.");
  // A bigger budget takes the second group too, with a gap marker between.
  EXPECT_EQ(pickPassages(text, terms, 200),
            "Water guide\n...\nBefore the boil line.\nBoil water for one minute to purify it.\n"
            "After the boil line.\n...\nFiller again and again and again.\n"
            "Filter water through cloth first.\nLast line.");
  // A first line of a third of the budget or more is not taken for itself.
  std::string longFirst = std::string(40, 'x') + "\nfiller\nboil water here\nfiller two";
  // The 40 bytes of the first line are over 20, a third of the budget, so it is left out although
  // it would fit beside other lines. No gap line marks the omission at the start.
  EXPECT_EQ(pickPassages(longFirst, terms, 60), "filler\nboil water here\nfiller two");
}

TEST(PickPassages, BlankNeighboursAreKept) {
  const std::string text = "Title\n\nfirst filler line here\n\n## Boiling\nBoil the water.\n\nend";
  auto terms = queryTerms("boil");
  // The term also matches the heading "Boiling", so two adjacent lines are hits and the blank
  // lines around them are their neighbours. The second blank line shows up as the final line
  // break. The result is 38 bytes against a budget of 40, while the whole text has 62.
  EXPECT_EQ(pickPassages(text, terms, 40), "Title\n...\n\n## Boiling\nBoil the water.\n");
}

TEST(AskPrompts, SystemPromptLanguageLine) {
  const std::string base = askSystemPrompt("");
  EXPECT_TRUE(
      base.starts_with("You are Fern, a field assistant that runs offline from a USB drive.\n"));
  EXPECT_TRUE(base.ends_with("Be concise. Use short numbered steps where that helps."));
  EXPECT_EQ(std::count(base.begin(), base.end(), '\n'), 4);
  // Region suffixes, upper case, blanks and the English word for the language all count as English
  // and add no line.
  for (const char* same : {"en-GB", "EN", "   ", "english"})
    EXPECT_EQ(askSystemPrompt(same), base) << same;
  EXPECT_EQ(askSystemPrompt(" de "),
            base + "\nWrite the answer in this language: de. Keep source titles as they are.");
}

TEST(AskPrompts, UserMessage) {
  // With no blocks the message says so outright, so the model is not left with an empty list of
  // sources.
  EXPECT_EQ(askUserMessage({}, "Why?"),
            "No library sources matched this question.\n\nQuestion: Why?");
  // Blocks arrive already numbered; this step just joins them with blank lines.
  EXPECT_EQ(askUserMessage({"[1] A (B)\nx", "[2] C (D)\ny"}, "Why?"),
            "Sources:\n\n[1] A (B)\nx\n\n[2] C (D)\ny\n\nQuestion: Why?");
}

// A kit whose library is the owner's files only (the library server is a
// closed port) and whose local model is a fake chat server.
class Ask : public ::testing::Test {
 protected:
  // The handler captures this while later members are not built yet. That holds because no request
  // reaches the model before a test sends one.
  Ask() : model_([this](http::Request& r, http::ResponseWriter& w) { answerChat(r, w); }) {
    kit().localModelURL = model_.url();
  }

  // The server starts last, so no request can meet a kit whose library, hook or notes are not in
  // place.
  void SetUp() override {
    setupLibrary(kit());
    kit().naut->base = "http://127.0.0.1:" + std::to_string(testkit::freePort()) + "/kiwix";
    // The hook runs on a server thread, hence the lock.
    kit().hooks.logActivity = [this](std::string_view kind, std::string_view text) {
      std::lock_guard lock(mu_);
      activity_.emplace_back(kind, text);
    };
    // Six notes that all match "boil water": more than the default of four sources, so both the
    // cut to a count and an unlimited count can be seen.
    for (int i = 1; i <= 6; i++)
      testkit::writeFile(tk_.dir / ("local/water-" + std::to_string(i) + ".md"),
                         "# Boiling water " + std::to_string(i) +
                             "\n\nBring water to a rolling boil for one minute.\n");
    server_ = std::make_unique<http::testing::TestServer>(
        [this](http::Request& r, http::ResponseWriter& w) { handleAsk(kit(), r, w); });
  }

  Kit& kit() { return *tk_.kit; }

  // Whole or streamed, as the request asks; a streamed answer can be held
  // after its first piece until the request is cancelled.
  void answerChat(http::Request& r, http::ResponseWriter& w) {
    // The fake upstream has read the body already and keeps it.
    auto req = json::Json::parse(model_.seen().back().body, nullptr, false);
    // Parsing without exceptions gives a discarded value for a broken body, which then gets the
    // plain answer.
    if (req.is_discarded() || !req.value("stream", false)) {
      w.headers().set("Content-Type", "application/json");
      // The blanks around the content are there to be trimmed by ask.
      w.write(R"({"id":"c1","object":"chat.completion","model":"tiny-chat","choices":[{"index":0,)"
              R"("message":{"role":"assistant","content":"  Boil it for a minute [1].  "},)"
              R"("finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":5}})");
      return;
    }
    w.headers().set("Content-Type", "text/event-stream");
    w.writeHead(200);
    // delta is pasted in as raw JSON, so it must be a complete object. A null finish becomes the
    // JSON null that marks an unfinished answer.
    auto chunk = [&](const std::string& delta, const char* finish) {
      std::string c = R"(data: {"id":"c1","object":"chat.completion.chunk","model":"tiny-chat",)"
                      R"("choices":[{"index":0,"delta":)" +
                      delta + R"(,"finish_reason":)" +
                      (finish ? std::string("\"") + finish + "\"" : "null") + "}]}\n\n";
      w.write(c);
      w.flush();
    };
    // The blank at the end belongs to the sentence: a piece trimmed on its way would join up as
    // "itfor".
    chunk(R"({"role":"assistant","content":"Boil it "})", nullptr);
    if (hold_) {
      // Keeps the request open until the server reports that the other side has gone; cancelled_
      // then tells the test so.
      while (!r.stop.stop_requested())
        std::this_thread::sleep_for(10ms);
      cancelled_ = true;
      return;
    }
    chunk(R"({"content":"for a minute [1]."})", nullptr);
    chunk("{}", "stop");
    w.write("data: [DONE]\n\n");
  }

  std::optional<testkit::RawResponse> post(const std::string& body,
                                           std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    return testkit::httpRequest(server_->port(), "POST", "/api/ask", headers, body);
  }
  // The request bodies the local model got, in order. The size of the list also shows how often it
  // was asked.
  std::vector<json::Json> chats() {
    std::vector<json::Json> out;
    for (const auto& s : model_.seen())
      out.push_back(json::Json::parse(s.body, nullptr, false));
    return out;
  }

  // server_ comes after the kit and the model it calls, so it is destroyed before them.
  gateway::fixture::TestKit tk_;
  FakeUpstream model_;
  std::unique_ptr<http::testing::TestServer> server_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> activity_;
  // Atomic because the test thread and the model's server thread both use them.
  std::atomic<bool> hold_ = false, cancelled_ = false;
};

TEST_F(Ask, BadRequests) {
  auto r = testkit::httpRequest(server_->port(), "GET", "/api/ask");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->body, "{\"error\":\"POST only\"}\n");
  // Too large (2 MiB of padding against a limit of 1 MiB), malformed, and well formed with a
  // number as the question: all three end in the same kind of reply.
  for (const std::string& body :
       {std::string("{\"question\": \"x\", \"pad\": \"") + std::string(2 << 20, 'a') + "\"}",
        std::string("{not json"), std::string(R"({"question": 5})")}) {
    r = post(body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(r->body.starts_with("{\"error\":\"bad JSON: ")) << r->body;
  }
  // A question of a megabyte (just under the body limit) is answered.
  r = post(R"({"question": ")" + std::string((1 << 20) - 100, 'w') + R"("})");
  // The JSON around the question adds 16 bytes, so the body stays 84 bytes below the limit of
  // 1048576.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body.substr(0, 200);
  r = post(R"({"question": "   "})");
  ASSERT_TRUE(r);
  // The body is valid JSON, so the refusal comes from ask, whose errors carry 502 unless the
  // gateway gives another status.
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, "{\"error\":\"question is required\"}\n");
}

TEST_F(Ask, PlainAnswerFromTheLocalModel) {
  auto r = post(R"({"question": "  How long to boil water?  ", "n": 2})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto res = json::Json::parse(r->body);
  EXPECT_EQ(res["question"], "How long to boil water?");
  EXPECT_EQ(res["answer"], "Boil it for a minute [1].");
  EXPECT_EQ(res["provider"], "local");
  EXPECT_EQ(res["model"], "local:tiny-chat");
  EXPECT_FALSE(res.contains("saved"));
  EXPECT_FALSE(res.contains("fallback"));
  // The n of the request wins over the default of four and cuts the six matching notes.
  ASSERT_EQ(res["sources"].size(), 2u);
  for (int i = 0; i < 2; i++) {
    const auto& s = res["sources"][i];
    EXPECT_EQ(s["n"], i + 1);
    EXPECT_EQ(s["zim"], "files");
    EXPECT_EQ(s["kind"], "file");
    EXPECT_NE(s["excerpt"].get<std::string>().find("rolling boil"), std::string::npos);
  }
  // saveAnswer creates the directory, so its absence shows that a local answer never got there.
  EXPECT_FALSE(testkit::exists(tk_.dir / "local/answers"));

  auto sent = chats();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["max_tokens"], kLocalAnswerTokens);
  EXPECT_EQ(sent[0]["messages"][0]["role"], "system");
  // Dumped as JSON text, so the search works on the escaped form; number and title stand on one
  // line and are not affected.
  const std::string user = sent[0]["messages"].back()["content"].dump();
  // The numbering of the prompt is that of the sources.
  for (int i = 0; i < 2; i++) {
    const std::string title = res["sources"][i]["title"];
    EXPECT_NE(user.find("[" + std::to_string(i + 1) + "] " + title), std::string::npos) << user;
  }
  EXPECT_EQ(user.find("[3]"), std::string::npos);
  ASSERT_EQ(activity_.size(), 1u);
  // Logged as received, with its blanks, while the question in the result above is trimmed.
  EXPECT_EQ(activity_[0],
            (std::pair<std::string, std::string>{"ask", "  How long to boil water?  "}));
}

TEST_F(Ask, HugeSourceCountSettingIsHeldInRange) {
  // The value fits a 64-bit integer but three times it does not. It is held at 715827882, so the
  // search is asked for 2147483646 hits, which still fits an int. All six notes then come back.
  testkit::writeFile(tk_.dir / "state/config.json", R"({"ask_sources": 4000000000000000000})");
  auto r = post(R"({"question": "boil water"})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json::Json::parse(r->body)["sources"].size(), 6u);
}

TEST_F(Ask, StreamedAnswer) {
  // Either sign is enough for a stream: the second request says false in its body and gets one
  // through its Accept header.
  for (const auto& [body, headers] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {R"({"question": "boil water", "stream": true})", {}},
           {R"({"question": "boil water", "stream": false})", {"Accept: text/event-stream"}}}) {
    auto r = post(body, headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), "text/event-stream");
    auto events = eventsOf(r->body);
    // At least the sources, one delta and the closing event.
    ASSERT_GE(events.size(), 3u) << r->body;
    EXPECT_EQ(events.front().first, "sources");
    auto sources = json::Json::parse(events.front().second);
    EXPECT_EQ(sources.size(), 4u);  // the default
    std::string text;
    // Skips the first and the last event; whatever lies between has to be answer text.
    for (size_t i = 1; i + 1 < events.size(); i++) {
      EXPECT_EQ(events[i].first, "delta");
      text += json::Json::parse(events[i].second)["text"].get<std::string>();
    }
    EXPECT_EQ(text, "Boil it for a minute [1].");
    ASSERT_EQ(events.back().first, "done");
    auto done = json::Json::parse(events.back().second);
    EXPECT_EQ(done["answer"], text);
    EXPECT_EQ(done["model"], "local:tiny-chat");
    EXPECT_EQ(done["provider"], "local");
    // The closing event repeats the sources of the first one, so a client can rely on either.
    EXPECT_EQ(done["sources"], sources);
  }
  // Failures after the head are an error event only.
  auto r = post(R"({"question": "", "stream": true})");
  // The 200 has been sent by then, so the status cannot tell of the failure. ask refuses the empty
  // question before it reaches onSources, which is why no sources event comes first.
  ASSERT_TRUE(r);
  auto events = eventsOf(r->body);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "error");
  EXPECT_EQ(events[0].second, R"({"error":"question is required"})");
}

TEST_F(Ask, NoSourcesStillAsksTheModel) {
  auto r = post(R"({"question": "zeppelin mooring", "stream": true})");
  ASSERT_TRUE(r);
  auto events = eventsOf(r->body);
  ASSERT_FALSE(events.empty());
  // The data must be an empty array and not null.
  EXPECT_EQ(events.front(), (std::pair<std::string, std::string>{"sources", "[]"}));
  EXPECT_EQ(events.back().first, "done");
  auto sent = chats();
  ASSERT_EQ(sent.size(), 1u);
  // The dump opens with a quote at offset 0, so offset 1 means that the message begins with this
  // sentence. Line breaks are searched in their escaped form.
  EXPECT_EQ(sent[0]["messages"].back()["content"].dump().find(
                "No library sources matched this question.\\n\\nQuestion: zeppelin mooring"),
            1u)
      << sent[0].dump();
}

TEST_F(Ask, ClientLeavingCancelsTheModelRequest) {
  // Set before the request is sent, so the model stops after its first piece and the answer cannot
  // finish by itself.
  hold_ = true;
  // A raw client, since the leaving has to happen in the middle of the response.
  http::testing::Client c(server_->port());
  std::string body = R"({"question": "boil water", "stream": true})";
  ASSERT_TRUE(
      c.send("POST /api/ask HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
             "Content-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body));
  // The first delta proves that the model request is running; closing earlier could end the search
  // instead.
  ASSERT_TRUE(c.readUntil("event: delta", 10s)) << c.buffered();
  c.close();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The stop passes from the closed connection through ask and the gateway to the fake model on
  // other threads, so the test polls, for ten seconds at most.
  while (!cancelled_ && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(cancelled_);
}

TEST_F(Ask, CloudAnswersAreSavedAndFoundBySearch) {
  // Stands in for the cloud provider; the fixture's own model stays the local one.
  FakeUpstream cloud([](http::Request& r, http::ResponseWriter& w) {
    (void)r.readBody(SIZE_MAX);
    w.headers().set("Content-Type", "application/json");
    w.write(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-test",)"
            R"("content":[{"type":"text","text":"Boil for one minute [1]; at altitude three."}],)"
            R"("stop_reason":"end_turn","usage":{"input_tokens":9,"output_tokens":9}})");
  });
  tk_.config(R"({"providers": {"anthropic": {"api_key": "sk-test", "base_url": ")" + cloud.url() +
             R"("}}})");
  tk_.setOnline(true);
  auto r = post(R"({"question": "How long to boil water?", "model": "anthropic/claude-test"})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto res = json::Json::parse(r->body);
  EXPECT_EQ(res["provider"], "anthropic");
  const std::string saved = res.value("saved", "");
  // The date is matched by its shape, as it depends on the day of the run.
  EXPECT_TRUE(std::regex_match(
      saved, std::regex(R"(local/answers/\d{4}-\d\d-\d\d-how-long-to-boil-water\.md)")))
      << saved;
  const std::string file = testkit::readFile(tk_.dir / saved);
  // The six notes differ by their number alone, so the pattern takes any digit for the first
  // source and does not fix their order.
  EXPECT_TRUE(std::regex_search(
      file,
      std::regex(
          "^---\nquestion: \"How long to boil water\\?\"\nmodel: \"[^\"]+\"\n"
          "date: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n---\n\n"
          "# How long to boil water\\?\n\nBoil for one minute \\[1\\]; at altitude three\\.\n\n"
          "## Sources\n\n1\\. Boiling water \\d \\(local\\) /files/local/water-\\d\\.md\n")))
      << file;
  auto sent = cloud.seen();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::Json::parse(sent[0].body)["max_tokens"], kCloudAnswerTokens);

  // None of the notes contains these words, so the first hit has to be the file just written. It
  // gets the kind "answer" where the notes get "file", and its path is relative to the kit root,
  // just like saved.
  auto hits = search(kit(), {}, "altitude three", 10);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].kind, "answer");
  EXPECT_EQ(hits[0].path, saved);
}

TEST_F(Ask, FallbackToLocalIsSizedForTheCloudAndNotSaved) {
  // The provider's address is a closed port: routing still picks the cloud, and the request fails
  // only when it is made.
  tk_.config(
      R"({"providers": {"anthropic": {"api_key": "sk-test", "base_url": "http://127.0.0.1:)" +
      std::to_string(testkit::freePort()) + R"("}}})");
  tk_.setOnline(true);
  auto r = post(R"({"question": "boil water", "model": "anthropic/claude-test"})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto res = json::Json::parse(r->body);
  EXPECT_EQ(res["provider"], "local");
  ASSERT_TRUE(res.contains("fallback"));
  // The reason is given twice, in the header and in the body, and both must agree.
  EXPECT_EQ(r->header("x-kit-fallback"), res["fallback"]);
  EXPECT_FALSE(res.contains("saved"));
  auto sent = chats();
  ASSERT_EQ(sent.size(), 1u);
  // The limit was fixed from the first route, before the fallback, so the local model is asked
  // with 2048 tokens and not 1024.
  EXPECT_EQ(sent[0]["max_tokens"], kCloudAnswerTokens);
}

}  // namespace
}  // namespace stash
