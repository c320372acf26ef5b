/*
 * Writes JSON answers, classifies peer addresses, lists the machine's network addresses and
 * launches a browser. The JSON helpers form a chain: httpError builds an object for writeJSON,
 * which turns it into text for writeJSONText, the one place that sets headers and sends. The
 * address helpers work on numeric addresses and look up no names.
 */
#include "core/respond.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <thread>

#include "core/base/log.h"
#include "core/base/process.h"

namespace stash {

void writeJSON(http::ResponseWriter& w, int status, const json::Json& value) {
  writeJSONText(w, status, json::dumpCompact(value));
}

void writeJSONText(http::ResponseWriter& w, int status, std::string body) {
  // Added before the size is taken, so Content-Length includes it: "{}" is sent as 3 bytes.
  body += '\n';
  w.headers().set("Content-Type", "application/json; charset=utf-8");
  w.headers().set("Content-Length", std::to_string(body.size()));
  w.writeHead(status);
  w.write(body);
}

void httpError(http::ResponseWriter& w, int status, std::string_view message) {
  json::Json j = json::Json::object();
  j["error"] = std::string(message);
  writeJSON(w, status, j);
}

bool isLoopbackAddress(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6))
      return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6))
      return v6.s6_addr[12] == 127;
  }
  // Names end up here too, so "localhost" is not loopback to this function.
  return false;
}

bool isLoopback(const http::Request& r) {
  std::string host, port;
  if (!http::splitHostPort(r.peer, host, port) || port.empty())
    return false;
  return isLoopbackAddress(host);
}

std::vector<std::string> lanIPs() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface without an address is listed with a null pointer.
    if (!a->ifa_addr)
      continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* s = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if ((ntohl(s->sin_addr.s_addr) >> 24) == 127)
        continue;
      inet_ntop(AF_INET, &s->sin_addr, buf, sizeof buf);
      out.emplace_back(buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      // Plain IPv6 addresses are left out; a mapped one is reported in its IPv4 form.
      if (!IN6_IS_ADDR_V4MAPPED(&s->sin6_addr))
        continue;
      in_addr v4{};
      std::memcpy(&v4, &s->sin6_addr.s6_addr[12], 4);
      if ((ntohl(v4.s_addr) >> 24) == 127)
        continue;
      inet_ntop(AF_INET, &v4, buf, sizeof buf);
      out.emplace_back(buf);
    }
  }
  freeifaddrs(list);
  return out;
}

void openURL(const std::string& url) {
#ifdef __APPLE__
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  proc::SpawnOptions o;
  o.argv = {opener, url};
  o.stdoutPath = "/dev/null";
  o.stderrPath = "/dev/null";
  // The pid is copied into the detached thread, which may outlive this call.
  auto pid = proc::spawn(o);
  if (!pid)
    return;
  // Reap it in the background so no zombie stays behind.
  std::thread([p = *pid] { proc::wait(p); }).detach();
}

}  // namespace stash
