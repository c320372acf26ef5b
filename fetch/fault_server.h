#pragma once
// Test helper: a file server on 127.0.0.1 that answers ranges correctly or
// breaks in the ways real servers do (statuses, cut bodies, wrong ranges,
// ignored ranges, lies about sizes, endless bodies).

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "core/base/httpc_test_server.h"
#include "core/base/strf.h"

namespace stash::fetchtest {

using httpc::testserver::Conn;
using httpc::testserver::Seen;

enum class Fault {
  none,
  notFound,     // 404 always
  unavailable,  // 503 for the first `times` requests, then as none
  cutShort,     // full Content-Length, the body 10 bytes short, then close
  wrongRange,   // 206 whose Content-Range starts one byte late
  ignoreRange,  // 200 with the whole file, whatever the Range header says
  endless,      // 200 chunked, data until the client leaves
  lyingLength,  // 200 announcing a huge Content-Length, then the real body and close
};

struct File {
  std::string content;
  Fault fault = Fault::none;
  int times = 0;  // for unavailable
};

class FaultServer {
 public:
  FaultServer() : server_([this](Conn& c) { serve(c); }) {}

  void put(const std::string& path, File f) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(f);
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  // Requests seen for a path, in order.
  std::vector<Seen> requests(const std::string& path) const {
    std::vector<Seen> out;
    for (auto& s : server_.seen()) {
      if (s.target == path)
        out.push_back(s);
    }
    return out;
  }
  int total() const { return static_cast<int>(server_.seen().size()); }

 private:
  static std::string head(int status, const std::string& reason,
                          const std::vector<std::string>& lines) {
    std::string h = strf("HTTP/1.1 %d %s\r\n", status, reason.c_str());
    for (const auto& l : lines)
      h += l + "\r\n";
    return h + "\r\n";
  }

  void serve(Conn& c) {
    Seen req;
    while (c.readRequest(req)) {
      File f;
      bool found;
      {
        std::lock_guard lock(mu_);
        auto it = files_.find(req.target);
        found = it != files_.end();
        if (found) {
          if (it->second.fault == Fault::unavailable && it->second.times > 0) {
            it->second.times--;
            f.fault = Fault::unavailable;
          } else {
            f = it->second;
            if (f.fault == Fault::unavailable)
              f.fault = Fault::none;
          }
        }
      }
      if (!found || f.fault == Fault::notFound) {
        c.send(head(404, "Not Found", {"Content-Length: 0"}));
        continue;
      }
      if (f.fault == Fault::unavailable) {
        c.send(head(503, "Service Unavailable", {"Content-Length: 0"}));
        continue;
      }
      if (!answer(c, req, f))
        return;
    }
  }

  // False when the connection must end after the answer.
  bool answer(Conn& c, const Seen& req, const File& f) {
    const long long size = static_cast<long long>(f.content.size());
    long long from = -1;
    std::string range = req.header("range");
    if (f.fault != Fault::ignoreRange && startsWith(range, "bytes=")) {
      parseInt(range.substr(6, range.find('-') - 6), from);
    }
    switch (f.fault) {
      case Fault::endless: {
        c.send(head(200, "OK", {"Transfer-Encoding: chunked"}));
        std::string chunk = strf("%x\r\n", 65536) + std::string(65536, 'x') + "\r\n";
        while (c.send(chunk)) {
        }
        return false;
      }
      case Fault::lyingLength:
        c.send(head(200, "OK", {"Content-Length: 1000000000000"}));
        c.send(f.content);
        return false;
      default:
        break;
    }
    if (from >= size) {
      c.send(head(416, "Range Not Satisfiable",
                  {strf("Content-Range: bytes */%lld", size), "Content-Length: 0"}));
      return true;
    }
    long long start = from > 0 ? from : 0;
    std::string body = f.content.substr(static_cast<size_t>(start));
    if (f.fault == Fault::cutShort) {
      std::string cut = body.substr(0, body.size() > 10 ? body.size() - 10 : 0);
      if (from >= 0) {
        c.send(head(206, "Partial Content",
                    {strf("Content-Range: bytes %lld-%lld/%lld", start, size - 1, size),
                     strf("Content-Length: %zu", body.size())}));
      } else {
        c.send(head(200, "OK", {strf("Content-Length: %zu", body.size())}));
      }
      c.send(cut);
      return false;
    }
    if (from >= 0) {
      long long shown = f.fault == Fault::wrongRange ? start + 1 : start;
      c.send(head(206, "Partial Content",
                  {strf("Content-Range: bytes %lld-%lld/%lld", shown, size - 1, size),
                   strf("Content-Length: %zu", body.size())}));
    } else {
      c.send(head(200, "OK", {strf("Content-Length: %zu", body.size())}));
    }
    return c.send(body);
  }

  std::mutex mu_;
  std::map<std::string, File> files_;
  httpc::testserver::RawServer server_;
};

// Deterministic bytes that differ at every offset a test may resume from.
inline std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace stash::fetchtest
