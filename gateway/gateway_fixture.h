#pragma once
// Test fixtures for the exchange: a kit root with a chat model and settings,
// a scripted upstream on 127.0.0.1 that records what reached it, and a
// response writer that records what a client would see.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/http.h"
#include "core/base/http_testing.h"
#include "core/kit.h"
#include "core/testkit/testkit.h"
#include "gateway/routing.h"

namespace stash::gateway::fixture {

// A kit root whose manifest names the chat model "tiny-chat" (its file
// present unless told otherwise) and whose settings are written by the test.
// Cloud keys from the environment are cleared so only the settings count.
class TestKit {
 public:
  explicit TestKit(bool withChatModel = true, bool modelPresent = true) {
    for (const char* v : {"STASHD_ANTHROPIC_API_KEY", "STASHD_OPENROUTER_API_KEY",
                          "STASHD_TINFOIL_API_KEY", "STASHD_OFFLINE"})
      ::unsetenv(v);
    std::string items = "[]";
    if (withChatModel) {
      items = R"([{"id":"tiny-chat","kind":"model","role":"chat","dest":"models/tiny.gguf"}])";
      if (modelPresent)
        testkit::writeFile(dir / "models/tiny.gguf", "gguf");
    }
    testkit::writeFile(dir / "kit.json",
                       R"({"kit_version":1,"name":"test kit","items":)" + items + "}");
    kit = newKit(dir.path());
    kit->probeTargets.clear();
    setOnline(false);
  }

  void config(const std::string& json) { testkit::writeFile(dir / "state/config.json", json); }
  // Fixes the cached online state for the next 30 seconds.
  void setOnline(bool up) {
    kit->onlineVal = up;
    kit->onlineAt = std::chrono::steady_clock::now();
  }

  testkit::TempDir dir;
  std::unique_ptr<Kit> kit;
};

// What an upstream received.
struct Seen {
  std::string method, path, body;
  http::Headers headers;
};

// An HTTP server on 127.0.0.1 answering with the test's handler and keeping
// every request it saw.
class FakeUpstream {
 public:
  using Answer = std::function<void(http::Request&, http::ResponseWriter&)>;
  explicit FakeUpstream(Answer a)
      : answer_(std::move(a)), server_([this](http::Request& r, http::ResponseWriter& w) {
          Seen s{r.method, r.path, r.readBody(SIZE_MAX).value_or(""), r.headers};
          {
            std::lock_guard lock(mu_);
            seen_.push_back(s);
          }
          answer_(r, w);
        }) {}

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  int port() const { return server_.port(); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Answer answer_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  http::testing::TestServer server_;
};

// Answers with a fixed status, content type and body.
inline FakeUpstream::Answer reply(int status, std::string body,
                                  std::string type = "application/json") {
  return [=](http::Request&, http::ResponseWriter& w) {
    w.headers().set("Content-Type", type);
    w.writeHead(status);
    w.write(body);
  };
}

// Answers with an event stream, one flushed write per piece.
inline FakeUpstream::Answer streamOf(std::vector<std::string> pieces) {
  return [=](http::Request&, http::ResponseWriter& w) {
    w.headers().set("Content-Type", "text/event-stream");
    w.writeHead(200);
    for (const auto& p : pieces) {
      w.write(p);
      w.flush();
    }
  };
}

using TextBody = http::testing::StringBody;

using http::testing::RecordingWriter;

// The events of an SSE body as (name, data) pairs, in order.
inline std::vector<std::pair<std::string, std::string>> eventsOf(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string name, data;
  bool hasData = false;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string::npos)
      nl = body.size();
    std::string line = body.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) {
      if (hasData)
        out.emplace_back(name, data);
      name.clear();
      data.clear();
      hasData = false;
    } else if (line.rfind("event: ", 0) == 0) {
      name = line.substr(7);
    } else if (line.rfind("data: ", 0) == 0) {
      data += (hasData ? "\n" : "") + line.substr(6);
      hasData = true;
    }
  }
  return out;
}

}  // namespace stash::gateway::fixture
