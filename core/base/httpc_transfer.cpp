#include "core/base/httpc_transfer.h"

#include <algorithm>
#include <cstring>

#include "core/base/strf.h"

namespace stash::httpc::detail {

namespace {

using std::chrono::milliseconds;

// Longest single wait; a stop or the deadline wakes it earlier.
constexpr long kMaxWaitMs = 1000;

ErrorKind kindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::badInput;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return ErrorKind::other;
    default:
      return ErrorKind::network;
  }
}

}  // namespace

CurlPair::CurlPair() : multi(curl_multi_init()), easy(curl_easy_init()) {}

CurlPair::~CurlPair() {
  if (easy)
    curl_easy_cleanup(easy);
  if (multi)
    curl_multi_cleanup(multi);
}

std::unique_ptr<CurlPair> Pool::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto p = std::move(idle_.back());
      idle_.pop_back();
      return p;
    }
  }
  auto p = std::make_unique<CurlPair>();
  if (!p->multi || !p->easy)
    return nullptr;
  return p;
}

void Pool::give(std::unique_ptr<CurlPair> pair) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle)
    idle_.push_back(std::move(pair));
  // Otherwise the pair and its connection close here.
}

Transfer::Transfer(std::shared_ptr<Pool> pool, std::string label)
    : pool_(std::move(pool)), label_(std::move(label)) {}

Transfer::~Transfer() {
  // The callback must be gone before the pair serves another exchange.
  waker_.reset();
  if (pair_) {
    // Removing an unfinished transfer closes its connection, so unread body
    // bytes never reach the next request.
    if (attached_)
      curl_multi_remove_handle(pair_->multi, pair_->easy);
    curl_easy_reset(pair_->easy);
    // A pair that had a large receive buffer is closed rather than kept idle
    // with it.
    if (!bigBuffer_)
      pool_->give(std::move(pair_));
  }
  curl_slist_free_all(headerList_);
}

Status Transfer::start(const Request& req, bool loopback, std::string* body) {
  stop_ = req.stop;
  deadline_ = req.deadline;
  followRedirects_ = req.followRedirects;
  if (auto st = checkLimits(); !st)
    return st;

  pair_ = pool_->take();
  if (!pair_)
    return fail(ErrorKind::other, label_ + ": cannot create a curl handle");
  if (auto st = configure(req, loopback, body); !st)
    return st;
  if (stop_.stop_possible())
    waker_.emplace(stop_, Waker{pair_->multi});

  if (CURLMcode mc = curl_multi_add_handle(pair_->multi, pair_->easy); mc != CURLM_OK) {
    return fail(ErrorKind::other, label_ + ": " + curl_multi_strerror(mc));
  }
  attached_ = true;
  if (auto st = pump([this] { return headDone_; }); !st)
    return st;
  if (!headDone_) {
    if (result_ != CURLE_OK)
      return abort(curlError(result_));
    // curl calls a connection closed inside the head a success.
    if (!headEnded_) {
      return abort(Error{ErrorKind::network,
                         label_ + ": connection closed before the response head was complete"});
    }
    finishHead();  // a finished exchange whose last head was taken for a redirect
  }
  return {};
}

Status Transfer::configure(const Request& req, bool loopback, std::string* body) {
  // The pair is fresh or was reset when it went back to the pool.
  CURL* e = pair_->easy;
  errbuf_[0] = 0;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // HTTP/1.1 only: pausing an HTTP/2 stream stalls in this libcurl (7.88),
  // and each pooled pair carries one exchange at a time anyway.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  if (req.receiveBuffer > 0) {
    bigBuffer_ = true;
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE,
                     static_cast<long>(std::min<size_t>(req.receiveBuffer, CURL_MAX_READ_SIZE)));
  }
  if (req.connectTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  }

  // Loopback peers (the children, tests) are never reached through a proxy
  // from the environment.
  if (loopback)
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");

  const std::string method = req.method.empty() ? "GET" : req.method;
  const bool streams = static_cast<bool>(req.bodySource) && method != "HEAD";
  const bool sendsBody =
      streams || !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method != "POST" && (method != "GET" || sendsBody)) {
    // A body alone would make curl send POST.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (streams) {
    bodySource_ = req.bodySource;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req.bodyLength ? *req.bodyLength : -1));
  } else if (sendsBody && method != "HEAD") {
    body_ = body ? std::move(*body) : req.body;
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  }

  for (const auto& h : req.headers.all()) {
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    headerList_ = curl_slist_append(headerList_, line.c_str());
  }
  if (streams && !req.bodyLength && !req.headers.has("Transfer-Encoding"))
    headerList_ = curl_slist_append(headerList_, "Transfer-Encoding: chunked");
  if (sendsBody) {
    // No 100-continue round trip (servers that ignore it cost a second), and
    // no form content type the caller did not ask for.
    if (!req.headers.has("Expect"))
      headerList_ = curl_slist_append(headerList_, "Expect:");
    if (!req.headers.has("Content-Type")) {
      headerList_ = curl_slist_append(headerList_, "Content-Type:");
    }
  }
  if (!req.headers.has("User-Agent")) {
    curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent().c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_);
  return {};
}

Status Transfer::checkLimits() {
  if (stop_.stop_requested()) {
    return abort(Error{ErrorKind::canceled, label_ + ": context canceled"});
  }
  if (deadline_ && Clock::now() >= *deadline_) {
    return abort(Error{ErrorKind::timeout, label_ + ": context deadline exceeded"});
  }
  return {};
}

template <class Ready>
Status Transfer::pump(Ready ready) {
  for (;;) {
    if (auto st = checkLimits(); !st)
      return st;
    int running = 0;
    CURLMcode mc = curl_multi_perform(pair_->multi, &running);
    if (mc != CURLM_OK) {
      return abort(Error{ErrorKind::other, label_ + ": " + curl_multi_strerror(mc)});
    }
    collectDone();
    if (ready() || done_)
      return {};
    long waitMs = kMaxWaitMs;
    if (deadline_) {
      auto left = std::chrono::ceil<milliseconds>(*deadline_ - Clock::now()).count();
      waitMs = std::clamp<long>(left, 0, kMaxWaitMs);
    }
    // Returns early on socket activity, curl's own timers, or the waker.
    mc = curl_multi_poll(pair_->multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
    if (mc != CURLM_OK) {
      return abort(Error{ErrorKind::other, label_ + ": " + curl_multi_strerror(mc)});
    }
  }
}

void Transfer::collectDone() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(pair_->multi, &left)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == pair_->easy) {
      done_ = true;
      result_ = m->data.result;
    }
  }
}

std::unexpected<Error> Transfer::abort(Error err) {
  if (!err_)
    err_ = err;
  if (attached_) {
    curl_multi_remove_handle(pair_->multi, pair_->easy);
    attached_ = false;
  }
  return std::unexpected(*err_);
}

Error Transfer::curlError(CURLcode rc) const {
  if (rc == CURLE_ABORTED_BY_CALLBACK && bodyErr_)
    return *bodyErr_;
  std::string text = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  long osErr = 0;
  if (rc == CURLE_COULDNT_CONNECT &&
      curl_easy_getinfo(pair_->easy, CURLINFO_OS_ERRNO, &osErr) == CURLE_OK && osErr != 0) {
    // curl says only "Couldn't connect to server"; whoever reads the log
    // wants to know refused from unreachable.
    text += " (" + toLower(std::strerror(static_cast<int>(osErr))) + ")";
  }
  return Error{kindOf(rc), label_ + ": " + text};
}

Result<bool> Transfer::awaitBody() {
  if (err_)
    return std::unexpected(*err_);
  // Checked even with bytes buffered, so a fast stream still ends when its
  // reader is cancelled.
  if (auto st = checkLimits(); !st)
    return std::unexpected(st.error());
  while (avail() == 0) {
    if (done_) {
      if (result_ == CURLE_OK)
        return false;
      return abort(curlError(result_));
    }
    if (paused_) {
      paused_ = false;
      // May deliver the held-back bytes at once, through onWrite.
      if (CURLcode rc = curl_easy_pause(pair_->easy, CURLPAUSE_CONT); rc != CURLE_OK) {
        return abort(curlError(rc));
      }
      continue;
    }
    if (auto st = pump([this] { return avail() > 0; }); !st)
      return std::unexpected(st.error());
  }
  return true;
}

Result<size_t> Transfer::read(char* buf, size_t n) {
  if (n == 0) {
    if (err_)
      return std::unexpected(*err_);
    if (auto st = checkLimits(); !st)
      return std::unexpected(st.error());
    return 0;
  }
  auto more = awaitBody();
  if (!more)
    return std::unexpected(more.error());
  if (!*more)
    return 0;
  size_t k = std::min(n, avail());
  std::memcpy(buf, buf_.data() + pos_, k);
  pos_ += k;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return k;
}

Result<std::string_view> Transfer::readView() {
  // The bytes handed out last time are done with now.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  auto more = awaitBody();
  if (!more)
    return std::unexpected(more.error());
  if (!*more)
    return std::string_view{};
  std::string_view out(buf_.data() + pos_, avail());
  pos_ = buf_.size();
  return out;
}

void Transfer::finishHead() {
  headDone_ = true;
  status = pendingStatus_;
  if (status == 0) {
    long code = 0;
    curl_easy_getinfo(pair_->easy, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
  }
  // HTTP/2 and some servers send no reason phrase.
  reason = pendingReason_.empty() ? std::string(statusText(status)) : pendingReason_;
  headers = http::Headers();
  for (const auto& h : pending_)
    headers.add(h.name, h.value);
  pending_.clear();
  char* url = nullptr;
  if (curl_easy_getinfo(pair_->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) {
    effectiveUrl = url;
  }
}

size_t Transfer::onHeader(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t len = size * n;
  if (t->headDone_)
    return len;  // trailers
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }

  if (startsWith(line, "HTTP/")) {
    // "HTTP/1.1 404 Not Found", "HTTP/2 200"
    t->pending_.clear();
    t->headEnded_ = false;
    t->pendingStatus_ = 0;
    t->pendingReason_.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      long long code = 0;
      if (parseInt(rest.substr(0, 3), code))
        t->pendingStatus_ = static_cast<int>(code);
      if (rest.size() > 4)
        t->pendingReason_ = trimSpace(rest.substr(4));
    }
    return len;
  }
  if (line.empty()) {
    t->headEnded_ = true;
    int code = t->pendingStatus_;
    if (code >= 100 && code < 200)
      return len;  // interim; the real head follows
    if (t->followRedirects_ && code >= 300 && code < 400) {
      for (const auto& h : t->pending_) {
        // curl follows any 3xx that names a non-empty Location.
        if (equalFold(h.name, "Location") && !h.value.empty())
          return len;
      }
    }
    t->finishHead();
    return len;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !t->pending_.empty()) {
    // An obsolete folded continuation of the previous header.
    auto& v = t->pending_.back().value;
    v += ' ';
    v += trimSpace(line);
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return len;
  t->pending_.push_back({std::string(line.substr(0, colon)), trimSpace(line.substr(colon + 1))});
  return len;
}

size_t Transfer::onRead(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  auto got = t->bodySource_(p, size * n);
  if (!got) {
    t->bodyErr_ = Error{got.error().kind, t->label_ + ": request body: " + got.error().message};
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

size_t Transfer::onWrite(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t len = size * n;
  if (!t->headDone_)
    t->finishHead();  // body of a 3xx curl chose not to follow
  if (t->avail() >= kBodyBuffer) {
    // curl keeps these bytes and offers them again after CURLPAUSE_CONT.
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->pos_ > 0) {
    t->buf_.erase(0, t->pos_);
    t->pos_ = 0;
  }
  t->buf_.append(p, len);
  t->peak_ = std::max(t->peak_, t->avail());
  return len;
}

}  // namespace stash::httpc::detail
