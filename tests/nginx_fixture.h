#pragma once
// Debian's nginx on loopback for the end-to-end tests: its own prefix, config,
// pid and logs, stopped with the object. Files under /slow/ are sent at 4 MB/s
// per connection so a test can interrupt a transfer. access.log is nginx's
// usual log; ranges.log has one line per request: "<uri> <Range> <status>
// <body bytes>".

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/base/process.h"
#include "core/base/strf.h"
#include "core/testkit/testkit.h"

namespace stash::nginxtest {

using namespace std::chrono_literals;

inline constexpr const char* kNginx = "/usr/sbin/nginx";

inline bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond())
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

class Nginx {
 public:
  // extraServer: more lines inside the server block (locations).
  explicit Nginx(const std::string& extraServer = "") : port_(testkit::freePort()) {
    testkit::writeFile(dir_ / "tmp/.keep", "");
    std::string conf = strf(R"(daemon off;
master_process off;
worker_processes 1;
pid %1$s/nginx.pid;
error_log %1$s/error.log;
events { worker_connections 256; }
http {
  log_format ranges '$request_uri $http_range $status $body_bytes_sent';
  access_log %1$s/access.log;
  access_log %1$s/ranges.log ranges;
  client_body_temp_path %1$s/tmp/body;
  proxy_temp_path %1$s/tmp/proxy;
  fastcgi_temp_path %1$s/tmp/fastcgi;
  uwsgi_temp_path %1$s/tmp/uwsgi;
  scgi_temp_path %1$s/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:%2$d;
    root %1$s/www;
    location /slow/ { limit_rate 4m; }
%3$s
  }
}
)",
                            dir_.path().c_str(), port_, extraServer.c_str());
    testkit::writeFile(dir_ / "nginx.conf", conf);
    proc::SpawnOptions o;
    o.argv = {kNginx, "-p", dir_.path(), "-c", dir_ / "nginx.conf", "-e", dir_ / "error.log"};
    o.stdoutPath = o.stderrPath = dir_ / "stdout.log";
    auto pid = proc::spawn(o);
    pid_ = pid ? *pid : -1;
    ready_ = pid_ > 0 &&
             waitFor([&] { return testkit::httpRequest(port_, "GET", "/").has_value(); }, 10s);
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!proc::wait(pid_, 5s)) {
        ::kill(pid_, SIGKILL);
        proc::wait(pid_);
      }
    }
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  // Writes a file under the web root; returns its URL.
  std::string put(const std::string& path, const std::string& data) {
    testkit::writeFile(dir_ / ("www" + path), data);
    return url(path);
  }
  std::string url(const std::string& path) const {
    return strf("http://127.0.0.1:%d%s", port_, path.c_str());
  }
  std::string accessLog() const { return testkit::readFile(dir_ / "access.log"); }
  std::string rangesLog() const { return testkit::readFile(dir_ / "ranges.log"); }
  std::string errorLog() const { return testkit::readFile(dir_ / "error.log"); }

 private:
  testkit::TempDir dir_;
  int port_;
  int pid_ = -1;
  bool ready_ = false;
};

}  // namespace stash::nginxtest
