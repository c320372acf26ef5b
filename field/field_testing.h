#pragma once
// Test fixtures of the field data: a kit whose online state the test fixes,
// one fake server on 127.0.0.1 that stands in for every outside service
// (each service's base URL points at it through its STASHD_FEED_BASE_
// variable) and answers by path, and a way to call a handler over HTTP.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/http.h"
#include "core/base/http_testing.h"
#include "core/base/json.h"
#include "core/kit.h"
#include "core/testkit/testkit.h"
#include "field/services.h"
#include "gateway/gateway_fixture.h"

namespace stash::field::testing {

using namespace std::chrono_literals;

// A kit root without a chat model, its online state fixed by the test
// (offline unless told otherwise).
struct FieldKit : gateway::fixture::TestKit {
  FieldKit() : TestKit(/*withChatModel=*/false) {}
  std::string file(const std::string& rel) const { return testkit::readFile(dir / rel); }
};

// What the fake services saw.
struct Seen {
  std::string method, path, query;
  http::Headers headers;
};

// One HTTP server for every outside service, answering by path; paths
// without an answer get 404. The base URL variables are restored on exit.
class FakeServices {
 public:
  using Answer = std::function<void(http::Request&, http::ResponseWriter&)>;

  FakeServices()
      : server_([this](http::Request& r, http::ResponseWriter& w) {
          Answer a;
          {
            std::lock_guard lock(mu_);
            seen_.push_back({r.method, r.path, r.rawQuery, r.headers});
            auto it = answers_.find(r.path);
            if (it != answers_.end())
              a = it->second;
          }
          if (a)
            a(r, w);
          else
            http::writeText(w, 404, "no such fake");
        }) {
    for (service s : kAll)
      ::setenv(serviceVariable(s).c_str(), url().c_str(), 1);
  }
  ~FakeServices() {
    for (service s : kAll)
      ::unsetenv(serviceVariable(s).c_str());
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  void on(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  std::vector<Seen> seen(const std::string& path = {}) {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (path.empty() || s.path == path)
        out.push_back(s);
    return out;
  }
  int count(const std::string& path) { return static_cast<int>(seen(path).size()); }

 private:
  static constexpr service kAll[] = {service::forecast, service::airQuality, service::climate,
                                     service::nws,      service::usgs,       service::swpc,
                                     service::geocode,  service::travel,     service::geojs};
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
  http::testing::TestServer server_;
};

// Answers with a status, a content type and a body.
using gateway::fixture::reply;

// Sends the head and then nothing until the client gives up.
inline FakeServices::Answer hang() {
  return [](http::Request& r, http::ResponseWriter& w) {
    w.headers().set("Content-Type", "application/json");
    w.writeHead(200);
    w.write("[");
    w.flush();
    while (!r.stop.stop_requested())
      std::this_thread::sleep_for(10ms);
  };
}

// A handler served on a loopback port for one test, asked with raw requests.
class HandlerServer {
 public:
  explicit HandlerServer(http::Handler h) : server_(std::move(h)) {}
  std::optional<testkit::RawResponse> get(const std::string& target) {
    return testkit::httpRequest(server_.port(), "GET", target);
  }
  std::optional<testkit::RawResponse> post(const std::string& target, const std::string& body) {
    return testkit::httpRequest(server_.port(), "POST", target, {"Content-Type: application/json"},
                                body);
  }

 private:
  http::testing::TestServer server_;
};

inline json::Json parsed(const std::string& text) {
  return json::Json::parse(text, nullptr, false);
}

}  // namespace stash::field::testing
