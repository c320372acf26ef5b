// The stand-in model server run as a program on loopback, started with the
// daemon's own command line for llama-server.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/process.h"
#include "core/testkit/testkit.h"

namespace stash {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The fixture and StartFailures both run the program from this path, so it has to be built into
// the build directory before the tests start.
std::string binary() {
  return testkit::buildDir() + "/standin-model-server";
}

// The stand-in running in the background; stopped when the object goes.
class StandIn {
 public:
  // Picks the port before the spawn, because the command line has to name it. The constructor does
  // not wait for the server and reports no failed spawn, so a test calls waitListening() before it
  // sends anything else.
  explicit StandIn(std::vector<std::string> extra = {}) : port_(testkit::freePort()) {
    // Plain text is enough for the model file: the server is expected to reach the listening state
    // with this content.
    modelPath_ = tmp_ / "models/tiny.gguf";
    testkit::writeFile(modelPath_, "GGUF not really a model");
    proc::SpawnOptions o;
    o.argv = {binary(),  "-m",        modelPath_,   "--port", std::to_string(port_),
              "--host",  "127.0.0.1", "--ctx-size", "8192",   "--jinja",
              "--alias", "tiny-chat"};
    // Extra options go after the fixed ones, so a test can override a default by giving the same
    // flag again. BadRequests relies on this for --ctx-size.
    for (auto& a : extra)
      o.argv.push_back(a);
    // Both streams share one file, so log() shows output and errors together when an assertion
    // prints it.
    o.stdoutPath = o.stderrPath = tmp_ / "server.log";
    auto pid = proc::spawn(o);
    pid_ = pid ? *pid : -1;
  }
  ~StandIn() {
    // A server that was already stopped, or found dead by waitListening(), has pid_ at -1 and gets
    // no second signal.
    if (pid_ > 0)
      stop(SIGKILL);
  }

  // Polls /v1/models, which answers even while the model loads.
  bool waitListening() {
    // The deadline uses the steady clock, so a change of the system time cannot shorten or stretch
    // the 10 seconds.
    for (auto end = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < end;) {
      auto r = testkit::httpRequest(port_, "GET", "/v1/models");
      if (r && r->status == 200)
        return true;
      // A wait of zero length only checks whether the process has ended. This turns a failed start
      // into a quick false instead of a 10 second timeout. The exit has now been collected, so
      // pid_ must be cleared or the destructor would signal a process id that is no longer ours.
      if (proc::wait(pid_, 0ms)) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    // On a timeout the process may still be running, so pid_ is kept and the destructor kills it.
    return false;
  }

  // Sends sig and waits; the exit status, or -1 when it had to be killed.
  int stop(int sig = SIGTERM) {
    // Needs a running child, which is why the destructor checks pid_ before it calls this.
    proc::signal(pid_, sig);
    auto st = proc::wait(pid_, 5s);
    // No status within 5 seconds means the signal did not end the server. It is then killed and
    // waited for without a limit, so that no process outlives the test.
    if (!st) {
      proc::signal(pid_, SIGKILL);
      proc::wait(pid_);
    }
    pid_ = -1;
    // The status of the forced kill is dropped and st stays empty, so a server that ignored the
    // signal gives -1 and cannot pass a test that expects 0.
    return st.value_or(-1);
  }

  int port() const { return port_; }
  int pid() const { return pid_; }
  // Reads the file afresh on each call. It also works after stop(), since the directory belongs to
  // this object and not to the process.
  std::string log() const { return testkit::readFile(tmp_ / "server.log"); }

 private:
  // The destructor body stops the server before members are destroyed, so the model file and the
  // log outlive the process that uses them.
  testkit::TempDir tmp_;
  std::string modelPath_;
  int port_;
  // A value of -1 means there is no child to signal or wait for.
  int pid_ = -1;
};

// Error statuses such as 503 also come back as a response, so callers first assert that there is
// one and then check its status.
std::optional<testkit::RawResponse> chat(int port, const json& body) {
  return testkit::httpRequest(port, "POST", "/v1/chat/completions",
                              {"Content-Type: application/json"}, body.dump());
}

// With exceptions turned off, invalid text yields a discarded json value instead of a parse error
// thrown in the middle of a test.
json parsed(const std::string& text) {
  return json::parse(text, nullptr, false);
}

// The brace depth matters: nlohmann turns a list of string and value pairs into an object, and the
// extra level around it makes messages an array holding that one object.
json userAsks(const std::string& text) {
  return {{"model", "tiny-chat"}, {"messages", {{{"role", "user"}, {"content", text}}}}};
}

// Takes base by value, so the caller's request stays unchanged. Keys in extra replace those of the
// same name at the top level, and a nested object is replaced whole, not merged.
json with(json base, const json& extra) {
  base.update(extra);
  return base;
}

// The data of each event in an event-stream body, in order.
std::vector<std::string> eventData(const std::string& body) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find("\n\n", pos);
    // A last event without its closing blank line still counts. The position then moves past the
    // end of the body and the loop stops.
    if (end == std::string::npos)
      end = body.size();
    std::string event = body.substr(pos, end - pos);
    // Events that do not start with "data: " are skipped, and the 6 characters of that prefix are
    // cut off. For "data: a\n\ndata: [DONE]\n\n" the first event ends at 7, the next starts at 9,
    // and the result is "a" and "[DONE]".
    if (event.rfind("data: ", 0) == 0)
      out.push_back(event.substr(6));
    pos = end + 2;
  }
  return out;
}

// Leaves out the [DONE] marker, which is not JSON. Text that fails to parse is still added, as a
// discarded value, so the number of chunks keeps matching the number of events.
json chunksOf(const std::vector<std::string>& data) {
  json chunks = json::array();
  for (const auto& d : data) {
    if (d != "[DONE]")
      chunks.push_back(parsed(d));
  }
  return chunks;
}

// The properties cover a string, an integer and an optional field. units is not listed as
// required, and the arguments expected in the tests leave it out.
const json kWeatherTool = {{"type", "function"},
                           {"function",
                            {{"name", "get_weather"},
                             {"description", "Forecast for a city"},
                             {"parameters",
                              {{"type", "object"},
                               {"properties",
                                {{"city", {{"type", "string"}}},
                                 {"days", {{"type", "integer"}}},
                                 {"units", {{"type", "string"}}}}},
                               {"required", {"city", "days"}}}}}}};

// ToolCallChoice offers this tool first, so it is the one expected when a call is wanted but no
// tool is named.
const json kSearchTool = {{"type", "function"},
                          {"function",
                           {{"name", "search_library"},
                            {"parameters",
                             {{"type", "object"},
                              {"properties", {{"query", {{"type", "string"}}}}},
                              {"required", {"query"}}}}}}};

// The 3 second load leaves a window in which the server listens but is not ready. Both 503 checks
// have to run inside it, so slow steps should not be added before them.
TEST(StandIn, HealthLoadingThenReady) {
  StandIn s({"--standin-load-ms", "3000"});
  ASSERT_TRUE(s.waitListening()) << s.log();

  auto h = testkit::httpRequest(s.port(), "GET", "/health");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 503);
  // Both sides are compared as parsed JSON, so spacing and key order in the reply do not matter.
  EXPECT_EQ(parsed(h->body),
            json::parse(
                R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})"));
  auto c = chat(s.port(), userAsks("Hello."));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 503);
  EXPECT_EQ(parsed(c->body)["error"]["type"], "unavailable_error");

  std::optional<testkit::RawResponse> ready;
  // The 15 seconds leave plenty of room beyond the 3 second load. ready keeps the latest response
  // even if it is a 503, so a server that never becomes ready fails on the status check below with
  // the value it sent.
  for (auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;) {
    ready = testkit::httpRequest(s.port(), "GET", "/health");
    if (ready && ready->status == 200)
      break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(parsed(ready->body), json::parse(R"({"status":"ok"})"));
  EXPECT_EQ(s.stop(), 0);
}

TEST(StandIn, WholeAnswerShapeAndModels) {
  StandIn s;
  ASSERT_TRUE(s.waitListening()) << s.log();

  auto m = testkit::httpRequest(s.port(), "GET", "/v1/models");
  ASSERT_TRUE(m);
  json models = parsed(m->body);
  EXPECT_EQ(models["object"], "list");
  ASSERT_EQ(models["data"].size(), 1u);
  EXPECT_EQ(models["data"][0]["id"], "tiny-chat");

  json req = {{"model", "tiny-chat"},
              {"messages",
               {{{"role", "system"}, {"content", "Be brief."}},
                {{"role", "user"}, {"content", "Where is the filter? It is blue."}}}}};
  auto r = chat(s.port(), req);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // rfind with position 0 is a prefix test, so a charset after the media type is accepted.
  EXPECT_EQ(r->header("content-type").rfind("application/json", 0), 0u);
  json a = parsed(r->body);
  EXPECT_EQ(a["id"].get<std::string>().rfind("chatcmpl-", 0), 0u);
  EXPECT_EQ(a["object"], "chat.completion");
  EXPECT_GT(a["created"].get<long long>(), 1700000000);
  EXPECT_EQ(a["model"], "tiny-chat");
  ASSERT_EQ(a["choices"].size(), 1u);
  const json& choice = a["choices"][0];
  EXPECT_EQ(choice["index"], 0);
  EXPECT_EQ(choice["finish_reason"], "stop");
  EXPECT_EQ(choice["message"]["role"], "assistant");
  // The answer is a fixed two-word prefix followed by the user's two sentences; the system message
  // does not show up in it.
  EXPECT_EQ(choice["message"]["content"], "(stand-in model) Where is the filter? It is blue.");
  EXPECT_FALSE(choice["message"].contains("tool_calls"));
  // Words are tokens: 2 + 7 in the prompt, 9 in the answer.
  EXPECT_EQ(a["usage"],
            json::parse(R"({"prompt_tokens":9,"completion_tokens":9,"total_tokens":18})"));
}

// One server answers all the cases in turn, so an answer must not depend on the requests before
// it.
TEST(StandIn, AnswerText) {
  StandIn s;
  ASSERT_TRUE(s.waitListening()) << s.log();
  // Two numbered sources with more than one sentence between them: the expected answer quotes just
  // the first sentence of source 1 and cites it as [1].
  const std::string askPrompt =
      "Sources:\n\n[1] Water (Survival Guide)\nBoil water for one minute. Longer at altitude.\n\n"
      "[2] Filters (Field Notes)\nCeramic filters remove bacteria.\n\nQuestion: How do I make "
      "water safe?";
  // The tool message carries only a call id, so the name get_weather in the expected answer has to
  // come from elsewhere in the request, where the assistant turn links it to call_1. The result is
  // answered in text although the user's words ask for the tool, and its line break and space
  // collapse into one space.
  json toolTurn = {
      {"messages",
       {{{"role", "user"}, {"content", "Weather in Oslo? Use get_weather."}},
        {{"role", "assistant"},
         {"content", nullptr},
         {"tool_calls",
          {{{"id", "call_1"},
            {"type", "function"},
            {"function", {{"name", "get_weather"}, {"arguments", R"({"city":"Oslo"})"}}}}}}},
        {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "Sunny,\n 21 C"}}}},
      {"tools", {kWeatherTool}}};
  // The image part adds nothing to the answer; only the text part is used.
  json parts = {
      {"messages",
       {{{"role", "user"},
         {"content",
          {{{"type", "text"}, {"text", "First part."}},
           {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}}}}}}}}}};

  struct Case {
    const char* name;
    json req;
    const char* content;
    const char* finish;
    // True when the answer must also carry a reasoning_content that is not empty.
    bool reasoning;
  };
  const Case cases[] = {
      {"two leading sentences", userAsks("Where is it?  It is\nblue. Ignore this part."),
       "(stand-in model) Where is it? It is blue.", "stop", false},
      {"numbered sources", userAsks(askPrompt),
       "(stand-in model) \"Boil water for one minute.\" [1]", "stop", false},
      {"no sources",
       userAsks("No library sources matched this question.\n\nQuestion: Can I eat moss?"),
       "(stand-in model) No library source covers this question: Can I eat moss?", "stop", false},
      {"max_tokens cuts", with(userAsks("Where is the blue filter kept?"), {{"max_tokens", 3}}),
       "(stand-in model) Where", "length", false},
      {"stop text", with(userAsks("Where is the blue filter?"), {{"stop", {"blue"}}}),
       "(stand-in model) Where is the", "stop", false},
      {"tool result quoted", toolTurn,
       "(stand-in model) The tool get_weather returned: \"Sunny, 21 C\"", "stop", false},
      {"content parts", parts, "(stand-in model) First part.", "stop", false},
      {"reasoning_format", with(userAsks("Why?"), {{"reasoning_format", "deepseek"}}),
       "(stand-in model) Why?", "stop", true},
      {"enable_thinking",
       with(userAsks("Why?"), {{"chat_template_kwargs", {{"enable_thinking", true}}}}),
       "(stand-in model) Why?", "stop", true},
      {"says think", userAsks("Think hard. Why?"), "(stand-in model) Think hard. Why?", "stop",
       true},
      {"reasoning_format none", with(userAsks("Why?"), {{"reasoning_format", "none"}}),
       "(stand-in model) Why?", "stop", false},
  };
  for (const auto& c : cases) {
    auto r = chat(s.port(), c.req);
    ASSERT_TRUE(r) << c.name;
    ASSERT_EQ(r->status, 200) << c.name << ": " << r->body;
    json a = parsed(r->body);
    const json& msg = a["choices"][0]["message"];
    EXPECT_EQ(msg["content"], c.content) << c.name;
    EXPECT_EQ(a["choices"][0]["finish_reason"], c.finish) << c.name;
    // contains() is tested first because msg is const, and looking up a missing key in a const
    // json object is not allowed.
    EXPECT_EQ(
        msg.contains("reasoning_content") && !msg["reasoning_content"].get<std::string>().empty(),
        c.reasoning)
        << c.name;
    long long words = 0;
    for (const char* text : {"content", "reasoning_content"}) {
      if (!msg.contains(text))
        continue;
      std::string t = msg[text];
      for (size_t i = 0; i < t.size(); i++)
        words += t[i] != ' ' && (i == 0 || t[i - 1] == ' ');
    }
    // Reasoning words count as completion tokens as well, so the sum runs over both fields.
    EXPECT_EQ(a["usage"]["completion_tokens"], words) << c.name;
  }
}

TEST(StandIn, ToolCallChoice) {
  StandIn s;
  ASSERT_TRUE(s.waitListening()) << s.log();
  // The default for extra is an empty object and not null, because update() in with() accepts only
  // an object.
  auto withTools = [](const std::string& text, const json& extra = json::object()) {
    json r = userAsks(text);
    r["tools"] = {kSearchTool, kWeatherTool};
    return with(r, extra);
  };
  struct Case {
    const char* name;
    json req;
    const char* tool;  // nullptr: a text answer
    const char* args;
  };
  // A quoted text fills the string argument and a number fills the integer one, so "Oslo" and 3
  // give city and days. Without a quote the whole user text is used, and without a number days is
  // 1. "Recall" must not count as "call", while "Call" with a capital does. tool_choice overrides
  // the wording: "none" blocks a named tool, and "required" forces a call nobody asked for.
  const Case cases[] = {
      {"named, quoted and a number", withTools(R"(Use get_weather for "Oslo" over 3 days.)"),
       "get_weather", R"({"city":"Oslo","days":3})"},
      {"use the tool: the first one", withTools("Please use the tool about knots."),
       "search_library", R"({"query":"Please use the tool about knots."})"},
      {"call", withTools("Call it for me."), "search_library", R"({"query":"Call it for me."})"},
      {"not asked", withTools("How do knots hold? Recall a few."), nullptr, nullptr},
      {"choice none", withTools("Use get_weather now.", {{"tool_choice", "none"}}), nullptr,
       nullptr},
      {"choice required", withTools("Anything.", {{"tool_choice", "required"}}), "search_library",
       R"({"query":"Anything."})"},
      {"choice names one",
       withTools("Anything.", {{"tool_choice",
                                {{"type", "function"}, {"function", {{"name", "get_weather"}}}}}}),
       "get_weather", R"({"city":"Anything.","days":1})"},
      {"no tools offered", userAsks("Use get_weather now."), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto r = chat(s.port(), c.req);
    ASSERT_TRUE(r) << c.name;
    ASSERT_EQ(r->status, 200) << c.name << ": " << r->body;
    json a = parsed(r->body);
    const json& msg = a["choices"][0]["message"];
    // A text answer has no tool_calls key at all, not an empty list, so the checks on the call are
    // skipped.
    if (!c.tool) {
      EXPECT_FALSE(msg.contains("tool_calls")) << c.name;
      EXPECT_EQ(a["choices"][0]["finish_reason"], "stop") << c.name;
      continue;
    }
    EXPECT_EQ(a["choices"][0]["finish_reason"], "tool_calls") << c.name;
    // A tool call takes the place of text: the content key is there but null.
    EXPECT_TRUE(msg["content"].is_null()) << c.name;
    ASSERT_EQ(msg["tool_calls"].size(), 1u) << c.name;
    const json& call = msg["tool_calls"][0];
    EXPECT_EQ(call["type"], "function") << c.name;
    EXPECT_FALSE(call["id"].get<std::string>().empty()) << c.name;
    EXPECT_EQ(call["function"]["name"], c.tool) << c.name;
    // arguments is a string holding JSON, so it needs a parse of its own, after which key order
    // and spacing no longer matter.
    EXPECT_EQ(parsed(call["function"]["arguments"]), json::parse(c.args)) << c.name;
  }
}

TEST(StandIn, StreamedAnswer) {
  StandIn s;
  ASSERT_TRUE(s.waitListening()) << s.log();
  json req = userAsks("Where is the filter? It is blue.");
  // The same request without streaming gives the reference for the text and the usage that the
  // streamed pieces must add up to.
  auto whole = chat(s.port(), req);
  ASSERT_TRUE(whole);
  json wholeAnswer = parsed(whole->body);

  for (bool includeUsage : {false, true}) {
    json sreq = req;
    sreq["stream"] = true;
    if (includeUsage)
      sreq["stream_options"] = {{"include_usage", true}};
    auto r = chat(s.port(), sreq);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->header("content-type").rfind("text/event-stream", 0), 0u);
    auto data = eventData(r->body);
    ASSERT_GE(data.size(), 4u) << r->body;
    EXPECT_EQ(data.back(), "[DONE]");
    json chunks = chunksOf(data);
    // Fails if [DONE] appears earlier as well, since chunksOf() drops each marker but only one is
    // allowed for here.
    ASSERT_EQ(chunks.size() + 1, data.size()) << "every event but the last is one chunk";

    std::string content;
    int finishes = 0;
    for (const auto& c : chunks) {
      EXPECT_EQ(c["object"], "chat.completion.chunk");
      EXPECT_EQ(c["model"], "tiny-chat");
      EXPECT_EQ(c["id"], chunks[0]["id"]);
      for (const auto& ch : c["choices"]) {
        // The key must be present in each choice, with null until the stream finishes.
        EXPECT_TRUE(ch.contains("finish_reason"));
        if (ch["delta"].contains("content"))
          content += ch["delta"]["content"].get<std::string>();
        if (!ch["finish_reason"].is_null()) {
          finishes++;
          EXPECT_EQ(ch["finish_reason"], "stop");
        }
      }
    }
    EXPECT_EQ(chunks[0]["choices"][0]["delta"]["role"], "assistant");
    // Exactly one choice in the whole stream may carry a finish reason.
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(content, wholeAnswer["choices"][0]["message"]["content"]);

    const json& last = chunks.back();
    // With include_usage the stream ends in an extra chunk that has usage and an empty choices
    // array, so it adds nothing to content or finishes. Without it the last chunk is the one with
    // the finish reason.
    if (includeUsage) {
      EXPECT_TRUE(last["choices"].is_array() && last["choices"].empty()) << last;
      EXPECT_EQ(last["usage"], wholeAnswer["usage"]);
      // Null on both sides would satisfy the comparison above, so this makes sure there is a real
      // usage.
      EXPECT_FALSE(last["usage"].is_null());
    } else {
      EXPECT_FALSE(last.contains("usage")) << last;
      EXPECT_FALSE(last["choices"][0]["finish_reason"].is_null());
    }
  }
}

// A request on a raw socket whose answer is read as it arrives.
class Stream {
 public:
  // Sends the whole request at once and does not wait for an answer. Content-Length is the byte
  // size of the dumped body, so b must be dumped once and used for both.
  Stream(int port, const json& body) : c_(port) {
    std::string b = body.dump();
    c_.send(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(b.size()) + "\r\n\r\n" + b);
  }

  // Reads until the bytes so far contain what, or the time is up.
  bool readUntil(const std::string& what, std::chrono::milliseconds limit = 10s) {
    return c_.readUntil(what, limit);
  }
  const std::string& got() { return c_.buffered(); }

 private:
  testkit::Client c_;
};

TEST(StandIn, StreamedChunksAreFlushedOneByOne) {
  StandIn s({"--standin-token-ms", "150"});
  ASSERT_TRUE(s.waitListening()) << s.log();
  json req = userAsks("One two three four five six seven eight.");
  req["stream"] = true;
  Stream st(s.port(), req);
  ASSERT_TRUE(st.readUntil("\"role\":\"assistant\"")) << st.got();
  // Waits for the end of the first event. The HTTP headers cannot match, because they end in
  // \r\n\r\n, which does not contain two line feeds in a row.
  ASSERT_TRUE(st.readUntil("\n\n", 5s));
  // Ten more chunks are due at 150 ms each: the first came on its own.
  EXPECT_EQ(st.got().find("[DONE]"), std::string::npos) << st.got();
  // If the server held its output back until the end, the last word would already be here together
  // with the role. The check depends on reading the first event well before the roughly 1.5
  // seconds of the remaining chunks are over.
  EXPECT_EQ(st.got().find("eight"), std::string::npos) << st.got();
  ASSERT_TRUE(st.readUntil("data: [DONE]")) << st.got();
  EXPECT_NE(st.got().find("eight."), std::string::npos);
}

TEST(StandIn, StreamedToolCallInPieces) {
  StandIn s;
  ASSERT_TRUE(s.waitListening()) << s.log();
  // The comma and space inside the quotes check that the city survives being cut into pieces and
  // joined again.
  json req = userAsks(R"(Use get_weather for "Trondheim, Norway" over 10 days.)");
  req["tools"] = {kWeatherTool};
  req["stream"] = true;
  req["stream_options"] = {{"include_usage", true}};
  auto r = chat(s.port(), req);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto data = eventData(r->body);
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back(), "[DONE]");
  json chunks = chunksOf(data);

  std::string args, finish;
  int pieces = 0, named = 0;
  for (const auto& c : chunks) {
    for (const auto& ch : c["choices"]) {
      // Keeps the last finish reason that is not null, which must be "tool_calls".
      if (!ch["finish_reason"].is_null())
        finish = ch["finish_reason"];
      if (!ch["delta"].contains("tool_calls"))
        continue;
      for (const auto& call : ch["delta"]["tool_calls"]) {
        EXPECT_EQ(call["index"], 0);
        // Only the first piece has to identify the call by id, type and name; the pieces after it
        // are matched to it by index.
        if (pieces == 0) {
          EXPECT_FALSE(call["id"].get<std::string>().empty());
          EXPECT_EQ(call["type"], "function");
          EXPECT_EQ(call["function"]["name"], "get_weather");
        }
        named += call["function"].contains("name");
        // A single piece need not be valid JSON, so the pieces are joined in order and parsed
        // after the loop.
        args += call["function"]["arguments"].get<std::string>();
        pieces++;
      }
    }
  }
  EXPECT_GE(pieces, 3) << "arguments come in several chunks";
  EXPECT_EQ(named, 1) << "the name comes with the first piece only";
  EXPECT_EQ(finish, "tool_calls");
  json parsedArgs = parsed(args);
  EXPECT_EQ(parsedArgs, json::parse(R"({"city":"Trondheim, Norway","days":10})")) << args;
  // Each piece counts as one completion token. The usage is in the last chunk because
  // include_usage was set above.
  EXPECT_EQ(chunks.back()["usage"]["completion_tokens"], pieces);
}

TEST(StandIn, BadRequests) {
  StandIn s({"--ctx-size", "6"});  // the later --ctx-size wins
  ASSERT_TRUE(s.waitListening()) << s.log();
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    // A std::string and not a pointer, because one body is built at run time by dump() and the
    // table has to own it.
    std::string body;
    int status;
    const char* type;
  };
  // Seven words exceed the context of 6, which is reported with its own error type. The method and
  // path cases show that a known path with the wrong method gives 405 and an unknown path 404.
  const Case cases[] = {
      {"malformed JSON", "POST", "/v1/chat/completions", R"({"messages": [)", 400,
       "invalid_request_error"},
      {"not an object", "POST", "/v1/chat/completions", "[1,2]", 400, "invalid_request_error"},
      {"messages of wrong type", "POST", "/v1/chat/completions", R"({"messages":"hi"})", 400,
       "invalid_request_error"},
      {"no messages", "POST", "/v1/chat/completions", R"({"messages":[]})", 400,
       "invalid_request_error"},
      {"content a number", "POST", "/v1/chat/completions",
       R"({"messages":[{"role":"user","content":5}]})", 400, "invalid_request_error"},
      {"prompt over the context", "POST", "/v1/chat/completions",
       userAsks("one two three four five six seven").dump(), 400, "exceed_context_size_error"},
      {"wrong method", "GET", "/v1/chat/completions", "", 405, "invalid_request_error"},
      {"unknown path", "GET", "/v1/embeddings", "", 404, "not_found_error"},
  };
  for (const auto& c : cases) {
    auto r = testkit::httpRequest(s.port(), c.method, c.path, {"Content-Type: application/json"},
                                  c.body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    json e = parsed(r->body);
    // The code in the JSON body must repeat the HTTP status.
    EXPECT_EQ(e["error"]["code"], c.status) << c.name;
    EXPECT_EQ(e["error"]["type"], c.type) << c.name;
    EXPECT_TRUE(e["error"]["message"].is_string() &&
                !e["error"]["message"].get<std::string>().empty())
        << c.name;
  }
  // After all the rejected requests the same process must still answer. The two-word prompt fits
  // the context of 6.
  auto ok = chat(s.port(), userAsks("Still here?"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(s.stop(), 0);
}

// Runs the program directly and not through StandIn, because here it must exit by itself within 10
// seconds.
TEST(StandIn, StartFailures) {
  testkit::TempDir tmp;
  const std::string model = tmp / "m.gguf";
  testkit::writeFile(model, "x");
  const std::string port = std::to_string(testkit::freePort());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  // Status 1 goes with a model or device that cannot be used, status 2 with a command line that is
  // wrong in itself. Port 80000 is above 65535, the highest port number. Naming another device
  // fails in the same way as naming none.
  const Case cases[] = {
      {"missing model file", {"-m", tmp / "absent.gguf", "--port", port}, 1, "absent.gguf"},
      {"model is a folder", {"-m", tmp.path(), "--port", port}, 1, "failed to load model"},
      {"GPU refused",
       {"-m", model, "--port", port, "--standin-fail-unless-cpu"},
       1,
       "--device none"},
      {"GPU refused, other device",
       {"-m", model, "--port", port, "--device", "cuda0", "--standin-fail-unless-cpu"},
       1,
       "--device none"},
      {"no model flag", {"--port", port}, 2, "-m"},
      {"bad port", {"-m", model, "--port", "80000"}, 2, "--port"},
      {"missing value", {"-m", model, "--port"}, 2, "--port"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testkit::run(argv, {}, {}, 10s);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    // The error output must contain the given text, so that the message points at the file or
    // option at fault.
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
  }
}

// The same CPU check that stops the server in StartFailures must let it start once --device none
// is given. The unknown flags cover three forms: a separate value, no value, and a value joined by
// an equals sign.
TEST(StandIn, CpuArgsAndUnknownFlags) {
  StandIn s({"--standin-fail-unless-cpu", "--threads", "4", "--flash-attn", "--device", "none",
             "--n-gpu-layers=99"});
  ASSERT_TRUE(s.waitListening()) << s.log();
  auto h = testkit::httpRequest(s.port(), "GET", "/health");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(s.stop(), 0);
  // Read after the server has exited, so the log is complete.
  const std::string log = s.log();
  // "--threads 4" has to be logged as one option, which shows that the value was taken along with
  // its flag.
  for (const char* flag : {"--threads 4", "--flash-attn", "--n-gpu-layers=99"}) {
    EXPECT_NE(log.find(std::string("ignoring unsupported option ") + flag), std::string::npos)
        << log;
  }
}

TEST(StandIn, SignalsEndItWithZero) {
  // Each signal needs a server of its own, since the signal ends it.
  for (int sig : {SIGINT, SIGTERM}) {
    StandIn s({"--standin-token-ms", "1000"});
    ASSERT_TRUE(s.waitListening()) << s.log();
    // A slow stream is open: the answer would take about 40 seconds.
    std::string many;
    for (int i = 0; i < 40; i++)
      many += "word ";
    json req = userAsks(many);
    req["stream"] = true;
    Stream st(s.port(), req);
    // Makes sure the answer is under way before the signal is sent; otherwise the test might stop
    // an idle server.
    ASSERT_TRUE(st.readUntil("data: ")) << st.got();
    // stop() waits 5 seconds, far less than the answer needs. A server that finished the stream
    // before it quit would be killed and give -1, so 0 means that the signal interrupted the open
    // stream.
    EXPECT_EQ(s.stop(sig), 0) << "signal " << sig << "\n" << s.log();
  }
}

}  // namespace
}  // namespace stash
