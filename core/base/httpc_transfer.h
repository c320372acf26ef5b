#pragma once
// One libcurl exchange, driven by the thread that waits on it: open() pumps
// until the head is in, read() pumps until body bytes are buffered. Internal
// to the HTTP client.

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/base/httpc.h"

namespace stash::httpc::detail {

// An easy handle with the multi handle that drives it. The multi holds the
// connection cache, so reusing the pair for the same host reuses its
// connection.
struct CurlPair {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  CurlPair();
  ~CurlPair();
  CurlPair(const CurlPair&) = delete;
  CurlPair& operator=(const CurlPair&) = delete;
};

// Idle pairs, most recently used first. Thread-safe.
class Pool {
 public:
  std::unique_ptr<CurlPair> take();
  void give(std::unique_ptr<CurlPair> pair);

 private:
  static constexpr size_t kMaxIdle = 8;
  std::mutex mu_;
  std::vector<std::unique_ptr<CurlPair>> idle_;
};

class Transfer final : public Response {
 public:
  // label is "<METHOD> <url>" as error messages show it.
  Transfer(std::shared_ptr<Pool> pool, std::string label);
  ~Transfer() override;

  // Configures the exchange and waits for the response head. loopback: the
  // URL's host is a loopback one, never reached through a proxy. body, when
  // given, is taken over instead of req.body being copied.
  Status start(const Request& req, bool loopback, std::string* body = nullptr);
  Result<size_t> read(char* buf, size_t n) override;
  Result<std::string_view> readView() override;
  size_t bufferedPeak() const override { return peak_; }

 private:
  struct Waker {
    CURLM* multi;
    void operator()() const { curl_multi_wakeup(multi); }
  };

  Status configure(const Request& req, bool loopback, std::string* body);
  // Drives the transfer until ready() holds or it ends; fails when the stop
  // token fires, the deadline passes or curl itself fails.
  template <class Ready>
  Status pump(Ready ready);
  // Waits until body bytes are buffered; false at the end of the body.
  Result<bool> awaitBody();
  // The stop token and deadline, checked before any wait.
  Status checkLimits();
  std::unexpected<Error> abort(Error err);
  Error curlError(CURLcode rc) const;
  void collectDone();
  void finishHead();
  size_t avail() const { return buf_.size() - pos_; }

  static size_t onHeader(char* p, size_t size, size_t n, void* self);
  static size_t onRead(char* p, size_t size, size_t n, void* self);
  static size_t onWrite(char* p, size_t size, size_t n, void* self);

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<CurlPair> pair_;
  std::string label_;
  std::stop_token stop_;
  std::optional<std::stop_callback<Waker>> waker_;
  std::optional<Clock::time_point> deadline_;
  bool followRedirects_ = true;
  bool bigBuffer_ = false;  // the pair is not pooled after a large receive buffer

  std::string body_;  // the request body, alive for the whole exchange
  std::function<Result<size_t>(char*, size_t)> bodySource_;
  std::optional<Error> bodyErr_;  // why the body source failed
  curl_slist* headerList_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  bool attached_ = false;

  // The head being received; a redirect or an interim 1xx starts another.
  int pendingStatus_ = 0;
  std::string pendingReason_;
  std::vector<http::Header> pending_;
  bool headEnded_ = false;  // the blank line after the pending head arrived
  bool headDone_ = false;

  std::string buf_;  // body bytes from pos_ on are unread
  size_t pos_ = 0;
  size_t peak_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<Error> err_;  // sticky once the exchange failed
};

}  // namespace stash::httpc::detail
