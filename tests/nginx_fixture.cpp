/*
 * Writes an nginx configuration into a temp directory, runs nginx on it as a child process and
 * stops that child on destruction. The constructor returns once the server answers or the wait
 * runs out, so callers check ready() first. Files put under www afterwards are served without a
 * restart.
 */
#include "tests/nginx_fixture.h"

#include <signal.h>

#include "core/base/process.h"
#include "core/base/strf.h"

namespace stash::testkit {

using namespace std::chrono_literals;

namespace {
constexpr const char* kNginx = "/usr/sbin/nginx";
}

Nginx::Nginx(const std::string& extraServer) : port_(freePort()) {
  writeFile(dir_ / "tmp/.keep", "");
  // With no daemon and no master process, the spawned pid is the server itself, so the
  // destructor's signals and waits reach it.
  std::string conf = strf(R"(daemon off;
master_process off;
worker_processes 1;
pid %1$s/nginx.pid;
error_log %1$s/error.log;
events { worker_connections 64; }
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
  writeFile(dir_ / "nginx.conf", conf);
  proc::SpawnOptions o;
  o.argv = {kNginx, "-p", dir_.path(), "-c", dir_ / "nginx.conf", "-e", dir_ / "error.log"};
  o.stdoutPath = o.stderrPath = dir_ / "stdout.log";
  auto pid = proc::spawn(o);
  pid_ = pid ? *pid : -1;
  // Any HTTP reply counts as ready, an error status too, since nothing has been put under www yet.
  ready_ = pid_ > 0 && waitFor([&] { return httpRequest(port_, "GET", "/").has_value(); }, 10s);
}

Nginx::~Nginx() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Five seconds to end after SIGTERM, then SIGKILL and a wait without limit.
    if (!proc::wait(pid_, 5s)) {
      ::kill(pid_, SIGKILL);
      proc::wait(pid_);
    }
  }
}

std::string Nginx::put(const std::string& path, const std::string& data) {
  writeFile(dir_ / ("www" + path), data);
  return url(path);
}

std::string Nginx::url(const std::string& path) const {
  return strf("http://127.0.0.1:%d%s", port_, path.c_str());
}

std::string Nginx::accessLog() const {
  return readFile(dir_ / "access.log");
}
std::string Nginx::rangesLog() const {
  return readFile(dir_ / "ranges.log");
}
std::string Nginx::errorLog() const {
  return readFile(dir_ / "error.log");
}

}  // namespace stash::testkit
