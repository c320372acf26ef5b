#pragma once
// Test helper: a kit hub on 127.0.0.1. It hosts kit.json bodies by kit id at
// /api/kits/<id>, the answer to POST /api/suggest, the catalogue at
// /api/catalog and plain files at /files/<name> for the fetcher, records
// what it was asked, and can hold its answers until a test lets them go.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/http.h"
#include "core/base/http_testing.h"
#include "core/base/strf.h"
#include "core/kit.h"
#include "fetch/fetcher.h"
#include "fetch/handle_fetch.h"
#include "sync/sync_state.h"

namespace stash::synctest {

class FakeHub {
 public:
  struct Asked {
    std::string target;  // as sent, still escaped
    std::string accept;
    std::string userAgent;
    std::string method;
    std::string contentType;
    std::string body;
  };

  FakeHub() : server_([this](http::Request& r, http::ResponseWriter& w) { handle(r, w); }) {}
  ~FakeHub() {
    release();
    server_.stop();
  }

  bool ok() const { return server_.ok(); }
  int port() const { return server_.port(); }
  std::string base() const { return strf("http://127.0.0.1:%d/api", port()); }
  std::string fileURL(const std::string& name) const {
    return strf("http://127.0.0.1:%d/files/%s", port(), name.c_str());
  }

  // The answer to GET /api/kits/<escaped id>.
  void setKit(const std::string& escapedId, std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    kits_[escapedId] = {status, std::move(body)};
  }
  // The answers to POST /api/suggest and GET /api/catalog (404 until set).
  void setSuggest(std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    suggest_ = {status, std::move(body)};
  }
  void setCatalog(std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    catalog_ = {status, std::move(body)};
  }
  void putFile(const std::string& name, std::string content) {
    std::lock_guard lock(mu_);
    files_[name] = std::move(content);
  }
  // While held, kit answers (holdKits) or file answers (holdFiles) wait.
  void holdKits() {
    std::lock_guard lock(mu_);
    holdKits_ = true;
  }
  void holdFiles() {
    std::lock_guard lock(mu_);
    holdFiles_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      holdKits_ = holdFiles_ = false;
    }
    cv_.notify_all();
  }

  std::vector<Asked> kitRequests() const {
    std::lock_guard lock(mu_);
    return kitAsked_;
  }
  std::vector<Asked> suggestRequests() const {
    std::lock_guard lock(mu_);
    return suggestAsked_;
  }
  int catalogRequests() const {
    std::lock_guard lock(mu_);
    return catalogAsked_;
  }
  int fileRequests() const {
    std::lock_guard lock(mu_);
    return fileAsked_;
  }
  // Waits until at least n kit requests (or n file requests) arrived.
  bool waitKitRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return kitAsked_.size() >= n; });
  }
  bool waitFileRequests(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return fileAsked_ >= n; });
  }

 private:
  struct kitAnswer {
    int status = 200;
    std::string body;
  };

  void handle(http::Request& r, http::ResponseWriter& w) {
    const std::string kitsPrefix = "/api/kits/";
    const std::string filesPrefix = "/files/";
    std::unique_lock lock(mu_);
    if (r.path == "/api/suggest" || r.path == "/api/catalog") {
      const bool suggest = r.path == "/api/suggest";
      kitAnswer a = suggest ? suggest_ : catalog_;
      if (suggest) {
        lock.unlock();
        auto body = r.readBody(1 << 24);
        lock.lock();
        suggestAsked_.push_back({r.rawPath, r.header("Accept"), r.header("User-Agent"), r.method,
                                 r.header("Content-Type"), body ? *body : std::string()});
      } else {
        catalogAsked_++;
      }
      cv_.notify_all();
      lock.unlock();
      http::writeText(w, a.status, a.body, "application/json");
      return;
    }
    if (r.rawPath.rfind(kitsPrefix, 0) == 0) {
      kitAsked_.push_back(
          {r.rawPath, r.header("Accept"), r.header("User-Agent"), r.method, "", ""});
      cv_.notify_all();
      cv_.wait(lock, [&] { return !holdKits_; });
      auto it = kits_.find(r.rawPath.substr(kitsPrefix.size()));
      kitAnswer k = it == kits_.end() ? kitAnswer{404, "no such kit"} : it->second;
      lock.unlock();
      http::writeText(w, k.status, k.body, "application/json");
      return;
    }
    if (r.path.rfind(filesPrefix, 0) == 0) {
      fileAsked_++;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !holdFiles_; });
      auto it = files_.find(r.path.substr(filesPrefix.size()));
      if (it == files_.end()) {
        lock.unlock();
        http::notFound(w);
        return;
      }
      std::string content = it->second;
      lock.unlock();
      http::writeText(w, 200, content, "application/octet-stream");
      return;
    }
    lock.unlock();
    http::notFound(w);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, kitAnswer> kits_;
  std::map<std::string, std::string> files_;
  kitAnswer suggest_{404, "no suggestions here"};
  kitAnswer catalog_{404, "no catalogue here"};
  std::vector<Asked> suggestAsked_;
  int catalogAsked_ = 0;
  bool holdKits_ = false;
  bool holdFiles_ = false;
  std::vector<Asked> kitAsked_;
  int fileAsked_ = 0;
  http::testing::TestServer server_;
};

// A Kit for root that counts as online (its probe reaches the hub), with the
// fetcher (quick retries) and the sync state set up.
inline std::unique_ptr<stash::Kit> onlineKit(const std::string& root, const FakeHub& hub) {
  auto kit = newKit(root);
  kit->probeTargets = {strf("127.0.0.1:%d", hub.port())};
  setupFetcher(*kit);
  kit->fetcher->backoff = [](int) { return std::chrono::milliseconds(10); };
  setupSync(*kit);
  return kit;
}

}  // namespace stash::synctest
