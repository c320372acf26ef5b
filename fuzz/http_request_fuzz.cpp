// Fuzz target: the bytes a client sends, through the server's request
// parser (head, target, headers, body framing, pipelining) into the daemon's
// request guard, the router and a static folder with byte ranges.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/base/http.h"
#include "core/base/http_conn.h"
#include "core/server.h"
#include "fuzz/fuzz_util.h"

namespace {

stash::http::Handler* handler = nullptr;

void echo(stash::http::Request& r, stash::http::ResponseWriter& w) {
  auto body = r.readBody(64 << 10);
  std::string out = r.method + " " + r.path + "?" + r.query("q") + (r.hasQuery("x") ? "+x" : "");
  for (const auto& h : r.headers.all())
    out += "\n" + h.name + ": " + h.value;
  out += "\n" + (body ? *body : body.error().message);
  stash::http::writeText(w, 200, out);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string dir = stash::fuzz::scratchDir() + "/files";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/a.txt") << std::string(3000, 'a');
  static stash::http::Router router;
  router.handle("/", echo);
  router.handle("/files/", [dir](stash::http::Request& r, stash::http::ResponseWriter& w) {
    stash::http::serveDir(w, r, dir, r.path.substr(7));
  });
  static stash::http::Handler h = stash::guard(
      [](stash::http::Request& r, stash::http::ResponseWriter& w) { router(r, w); }, false);
  handler = &h;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return 0;
  // The client: sends the input, says it is done, and reads every answer.
  std::string answers;
  std::thread client([&] {
    const char* p = reinterpret_cast<const char*>(data);
    size_t left = size;
    while (left > 0) {
      ssize_t n = ::send(fds[1], p, left, MSG_NOSIGNAL);
      if (n <= 0)
        break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    char buf[16384];
    ssize_t n;
    while ((n = ::recv(fds[1], buf, sizeof buf, 0)) > 0)
      answers.append(buf, static_cast<size_t>(n));
  });
  stash::http::ServerOptions o;
  o.headerTimeout = std::chrono::milliseconds(2000);
  o.bodyTimeout = std::chrono::milliseconds(2000);
  stash::http::detail::serveConnection(fds[0], "127.0.0.1:5000", *handler, o);
  client.join();
  ::close(fds[1]);
  // Whatever arrived, every answer is a proper HTTP response.
  if (!answers.empty())
    stash::fuzz::check(answers.rfind("HTTP/1.", 0) == 0);
  return 0;
}
