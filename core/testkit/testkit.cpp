#include "core/testkit/testkit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/base/json.h"
#include "core/base/process.h"

namespace fs = std::filesystem;

namespace stash::testkit {

std::string sourceDir() { return STASHD_SOURCE_DIR; }
std::string buildDir() { return STASHD_BUILD_DIR; }
std::string stashdBinary() { return buildDir() + "/stashd"; }

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "stashd-test-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  path_ = p ? std::string(p) : std::string();
  // Canonical, so comparisons with paths the daemon prints hold.
  std::error_code ec;
  auto canon = fs::canonical(path_, ec);
  if (!ec) path_ = canon.string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only leftovers removable first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& data) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

long long fileSize(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? -1 : static_cast<long long>(n);
}

std::vector<std::string> unparsableJSON(const std::string& root) {
  std::vector<std::string> bad;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::end(it); it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".json" &&
        !json::parse(readFile(it->path().string())))
      bad.push_back(it->path().string());
  }
  return bad;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::string RawResponse::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<RawResponse> parseResponse(const std::string& raw) {
  auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  RawResponse r;
  std::istringstream hs(raw.substr(0, headEnd));
  std::string line;
  std::getline(hs, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  r.statusLine = line;
  if (line.size() < 12) return std::nullopt;
  r.status = std::atoi(line.c_str() + 9);
  while (std::getline(hs, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r.headers.emplace(lower(line.substr(0, colon)), v);
  }
  std::string body = raw.substr(headEnd + 4);
  if (lower(r.header("transfer-encoding")) == "chunked") {
    std::string out;
    size_t pos = 0;
    while (pos < body.size()) {
      auto eol = body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      size_t n = std::strtoul(body.substr(pos, eol - pos).c_str(), nullptr, 16);
      if (n == 0) break;
      out += body.substr(eol + 2, n);
      pos = eol + 2 + n + 2;
    }
    body = out;
  }
  r.body = body;
  return r;
}

}  // namespace

std::optional<RawResponse> rawRequest(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string raw;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
    // Stop early once a whole response with a known length is in.
    if (auto r = parseResponse(raw)) {
      auto cl = r->header("content-length");
      auto headEnd = raw.find("\r\n\r\n");
      if (!cl.empty() && raw.size() - headEnd - 4 >= std::stoul(cl)) break;
      if (r->status == 304 || r->status == 204) break;
      if (lower(r->header("transfer-encoding")) == "chunked" && raw.size() >= 5 &&
          raw.compare(raw.size() - 5, 5, "0\r\n\r\n") == 0)
        break;
    }
  }
  ::close(fd);
  return parseResponse(raw);
}

std::optional<RawResponse> httpRequest(int port, const std::string& method, const std::string& target,
                                       const std::vector<std::string>& headerLines, const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& h : headerLines) {
    if (lower(h.substr(0, 5)) == "host:") hasHost = true;
  }
  if (!hasHost) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headerLines) req += h + "\r\n";
  req += "Connection: close\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return rawRequest(port, req);
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

Daemon::Daemon(std::vector<std::string> args, std::vector<std::string> env) {
  logPath_ = logDir_ / "stashd.log";
  proc::SpawnOptions o;
  o.argv.push_back(stashdBinary());
  for (auto& a : args) o.argv.push_back(a);
  o.env = std::move(env);
  o.stdoutPath = logPath_;
  o.stderrPath = logPath_;
  auto pid = proc::spawn(o);
  pid_ = pid ? *pid : -1;
}

Daemon::~Daemon() {
  if (pid_ > 0) stop();
}

bool Daemon::waitReady(int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto r = httpRequest(port, "GET", "/api/status");
    if (r && r->status == 200) return true;
    if (pid_ > 0 && proc::wait(pid_, std::chrono::milliseconds(0)).has_value()) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int Daemon::stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  auto st = proc::wait(pid_, limit);
  if (!st) {
    ::kill(pid_, SIGKILL);
    proc::wait(pid_);
    pid_ = -1;
    return -1;
  }
  pid_ = -1;
  return *st;
}

std::string Daemon::log() const { return readFile(logPath_); }

RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
              std::chrono::milliseconds limit) {
  TempDir tmp;
  proc::SpawnOptions o;
  o.argv = argv;
  o.env = env;
  o.cwd = cwd;
  o.stdoutPath = tmp / "out";
  o.stderrPath = tmp / "err";
  RunResult r;
  auto pid = proc::spawn(o);
  if (!pid) {
    r.err = pid.error().message;
    return r;
  }
  auto st = proc::wait(*pid, limit);
  if (!st) {
    ::kill(*pid, SIGKILL);
    proc::wait(*pid);
  }
  r.status = st.value_or(-1);
  r.out = readFile(tmp / "out");
  r.err = readFile(tmp / "err");
  return r;
}

}  // namespace stash::testkit
