#include "mcp/stdio_transport.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "children/child.h"
#include "core/base/httpc.h"
#include "core/base/log.h"
#include "core/base/strf.h"
#include "mcp/protocol.h"

namespace stash {

namespace {

// "\n"-terminated lines of a descriptor, a trailing "\r" removed. Waits in
// short polls so that a stop is noticed while the input is quiet.
class lineReader {
 public:
  lineReader(int fd, std::stop_token stop) : fd_(fd), stop_(std::move(stop)) {
    buf_.reserve(1 << 20);
  }

  // The next line; nullopt at the end of the input or on stop.
  Result<std::optional<std::string>> next() {
    for (;;) {
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        if (nl > kMcpLineLimit)
          return tooLong();
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r')
          line.pop_back();
        return line;
      }
      scanned_ = buf_.size();
      if (buf_.size() > kMcpLineLimit)
        return tooLong();
      if (eof_) {
        if (buf_.empty())
          return std::nullopt;
        std::string line = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r')
          line.pop_back();
        return line;
      }
      auto st = fill();
      if (!st)
        return std::unexpected(st.error());
      if (stop_.stop_requested())
        return std::nullopt;
    }
  }

 private:
  std::unexpected<Error> tooLong() {
    return fail(ErrorKind::badInput,
                strf("stdin: line longer than %zu bytes", static_cast<size_t>(kMcpLineLimit)));
  }

  Status fill() {
    while (!stop_.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, 200);
      if (r < 0 && errno == EINTR)
        continue;
      if (r < 0)
        return std::unexpected(sysError("stdin: poll", errno));
      if (r == 0)
        continue;
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN))
        continue;
      if (n < 0)
        return std::unexpected(sysError("stdin: read", errno));
      if (n == 0)
        eof_ = true;
      else
        buf_.append(chunk, static_cast<size_t>(n));
      return {};
    }
    return {};
  }

  int fd_;
  std::stop_token stop_;
  std::string buf_;
  size_t scanned_ = 0;  // bytes of buf_ known to hold no line feed
  bool eof_ = false;
};

// Whole answer lines to the output, one writer at a time.
class lineWriter {
 public:
  explicit lineWriter(int fd) : fd_(fd) {}
  void write(std::string_view answer) {
    std::string line(answer);
    line += '\n';
    std::lock_guard lock(mu_);
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return;  // the client closed its end; nothing left to tell it
      off += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  std::mutex mu_;
};

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

bool daemonRunning(const std::string& base) {
  httpc::Client probe;
  httpc::Request req;
  req.url = base + "/api/status";
  req.deadline = httpc::Clock::now() + kMcpProbeTimeout;
  auto resp = probe.fetch(req, 1 << 20);
  return resp && resp->status == 200;
}

// The answer to a line the daemon could not answer: an error for a request
// with an id, nothing for a notification or a batch.
void bridgeFailure(lineWriter& out, const std::string& line, const std::string& why) {
  auto m = readSingleMessage(line);
  if (!m || isNotification(m->id))
    return;
  out.write(
      json::toCompact(rpcError(m->id, kRpcInternalError, "stashd server unreachable: " + why)));
}

Status bridge(Kit& kit, std::stop_token stop, lineReader& in, lineWriter& out,
              const std::string& base) {
  std::string session;
  for (;;) {
    auto line = in.next();
    if (!line)
      return std::unexpected(line.error());
    if (!*line)
      return {};
    if (blank(**line))
      continue;
    httpc::Request req;
    req.method = "POST";
    req.url = base + "/mcp";
    req.headers.set("Content-Type", "application/json");
    req.headers.set("Accept", "application/json, text/event-stream");
    if (!session.empty())
      req.headers.set("Mcp-Session-Id", session);
    req.body = **line;
    req.stop = stop;
    auto resp = kit.httpc->fetch(req);
    if (!resp) {
      bridgeFailure(out, **line, resp.error().message);
      continue;
    }
    if (std::string id = resp->headers.get("Mcp-Session-Id"); !id.empty())
      session = id;
    if (resp->status == 200) {
      if (!blank(resp->body))
        out.write(trimSpace(resp->body));
    } else if (resp->status != 202) {
      // A request refused by the daemon (a body over its limit) still gets an
      // answer, so the client does not wait for one forever.
      std::string why = resp->statusLine();
      if (auto err = json::parse(resp->body); err && err->isObject())
        if (std::string e = err->getString("error"); !e.empty())
          why += ": " + e;
      bridgeFailure(out, **line, why);
    }
  }
}

// Local mode with the children it started: a tool call that reads the
// library or asks the model first waits until the servers started for it
// answer (or their supervisors end), at most until kMcpChildrenWait after the
// start, so the first calls do not find them still loading. Other messages
// pass at once, and once the servers are up or the time is over nothing is
// parsed here any more.
class childrenGate {
 public:
  // Open until told to watch the servers of kit, before the first line.
  void watch(Kit& kit, std::chrono::steady_clock::time_point until) {
    library_ = started(kit.kiwix.load());
    model_ = started(kit.llama.load());
    until_ = until;
    open_ = !library_ && !model_;
  }

  void await(std::string_view body, std::stop_token stop) {
    if (open_)
      return;
    if (std::chrono::steady_clock::now() >= until_) {
      open_ = true;
      return;
    }
    const needs n = needsOf(body);
    bool up = true;
    if (n.library && library_)
      up = library_->waitReady(until_, stop) && up;
    if (n.model && model_)
      up = model_->waitReady(until_, stop) && up;
    if (up && (!library_ || library_->ready()) && (!model_ || model_->ready()))
      open_ = true;
  }

 private:
  struct needs {
    bool library = false, model = false;
  };

  // A supervisor that runs a program; none for a stub or an ended one.
  static std::shared_ptr<child> started(std::shared_ptr<child> c) {
    if (!c || c->bin.empty() || c->ended())
      return nullptr;
    return c;
  }

  // What the tool calls of a body (one message or a batch) read.
  static needs needsOf(std::string_view body) {
    needs n;
    auto doc = json::parse(body);
    if (!doc)
      return n;
    auto one = [&](const json::Node& m) {
      if (!m.isObject() || m.getString("method") != "tools/call")
        return;
      const json::Node* params = m.get("params");
      const std::string tool = params && params->isObject() ? params->getString("name") : "";
      if (tool == "search_library" || tool == "read_article" || tool == "ask")
        n.library = true;
      if (tool == "ask")
        n.model = true;
    };
    if (doc->isArray()) {
      for (const auto& m : doc->items)
        one(m);
    } else {
      one(*doc);
    }
    return n;
  }

  std::shared_ptr<child> library_, model_;
  std::chrono::steady_clock::time_point until_{};
  std::atomic<bool> open_{true};
};

Status local(Kit& kit, std::stop_token stop, lineReader& in, lineWriter& out, childrenGate& gate) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  auto waitBelow = [&](int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running < n; });
  };
  Status result;
  for (;;) {
    auto line = in.next();
    if (!line) {
      result = std::unexpected(line.error());
      break;
    }
    if (!*line)
      break;
    if (blank(**line))
      continue;
    waitBelow(kMcpLineTasks);
    {
      std::lock_guard lock(mu);
      running++;
    }
    std::thread([&, body = std::move(**line)] {
      gate.await(body, stop);
      if (auto answer = mcpProcess(kit, stop, body))
        out.write(*answer);
      std::lock_guard lock(mu);
      running--;
      cv.notify_all();
    }).detach();
  }
  waitBelow(1);
  return result;
}

}  // namespace

Status serveMCPStdio(Kit& kit, std::stop_token stop, int in, int out) {
  lineReader reader(in, stop);
  lineWriter writer(out);
  const std::string base = strf("http://127.0.0.1:%d", kit.port);
  if (daemonRunning(base)) {
    logf("mcp: bridging stdio to running stashd at %s", base.c_str());
    return bridge(kit, stop, reader, writer, base);
  }
  const bool children = kit.offlineChildren && kit.hooks.startChildren;
  childrenGate gate;
  if (children) {
    logf("mcp: no stashd running on %s; starting library and model servers", base.c_str());
    auto until = std::chrono::steady_clock::now() + kMcpChildrenWait;
    kit.hooks.startChildren(stop);
    gate.watch(kit, until);
  } else {
    logf("mcp: no stashd running on %s; serving without the library and model servers",
         base.c_str());
  }
  Status st = local(kit, stop, reader, writer, gate);
  if (children && kit.hooks.stopChildren)
    kit.hooks.stopChildren();
  return st;
}

}  // namespace stash
