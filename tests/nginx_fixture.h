#pragma once
// A real web server for end-to-end tests: Debian's nginx in the foreground on
// a free loopback port, with its own prefix, config, pid and logs. Files under
// /slow/ are sent at 4 MB/s so a test can interrupt a transfer. access.log is
// nginx's usual log; ranges.log has one line per request: "<uri> <Range
// header> <status> <body bytes>".

#include <chrono>
#include <string>

#include "core/testkit/testkit.h"

namespace stash::testkit {

class Nginx {
 public:
  // extraServer: more lines for the server block (locations of its own).
  explicit Nginx(const std::string& extraServer = "");
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool ready() const { return ready_; }
  // Serves data at path ("/x.bin" or "/slow/x.bin"); returns its URL.
  std::string put(const std::string& path, const std::string& data);
  std::string url(const std::string& path) const;
  int port() const { return port_; }
  std::string accessLog() const;
  std::string rangesLog() const;
  std::string errorLog() const;

 private:
  TempDir dir_;
  int port_;
  int pid_ = -1;
  bool ready_ = false;
};

}  // namespace stash::testkit
