/*
 * Gives tests temporary folders, file helpers, a plain socket HTTP client and ways to run
 * programs. Client collects received bytes in buf_, and its reading methods wait through fill
 * against one deadline per call; readResponse takes one response off the front and leaves the rest
 * for the next call. httpRequest builds a request for rawRequest, which sends it over a new
 * Client. Daemon starts the stashd binary, polls it with httpRequest until it answers, and ends it
 * with stop.
 */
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

std::string sourceDir() {
  return STASHD_SOURCE_DIR;
}
std::string buildDir() {
  return STASHD_BUILD_DIR;
}
std::string stashdBinary() {
  return buildDir() + "/stashd";
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so it needs a writable string.
  std::string tmpl = (fs::temp_directory_path() / "stashd-test-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  path_ = p ? std::string(p) : std::string();
  // Canonical, so comparisons with paths the daemon prints hold.
  std::error_code ec;
  auto canon = fs::canonical(path_, ec);
  if (!ec)
    path_ = canon.string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only leftovers removable first.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Rights are added before the increment that descends into the folder, so the walk can enter
    // it. Links are skipped because changing their permissions would reach the target, possibly
    // outside this folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

// Creates missing parent folders and replaces existing content.
void writeFile(const std::string& path, const std::string& data) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow the last link, so a dangling link counts as existing.
  return fs::exists(fs::symlink_status(path, ec));
}

long long fileSize(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? -1 : static_cast<long long>(n);
}

// Returns the paths of the .json files below root that do not parse; the extension must match in
// case. A root that cannot be opened gives an empty list.
std::vector<std::string> unparsableJSON(const std::string& root) {
  std::vector<std::string> bad;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".json" &&
        !json::parse(readFile(it->path().string())))
      bad.push_back(it->path().string());
  }
  return bad;
}

int connectTo(int port, const std::string& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton takes only a numeric IPv4 address, so a host name fails here before any connect is
  // tried.
  if (::inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// On success the caller owns the returned descriptor and port holds the number chosen; on failure
// the result is -1 and port is left alone.
int listenLoopback(int& port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still 0, which lets the kernel pick a free port; getsockname then writes the real
  // number into the same struct.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// Nothing holds the port after the return, so use it soon. The result is 0 if no socket could be
// opened.
int freePort() {
  int port = 0;
  int fd = listenLoopback(port);
  if (fd >= 0)
    ::close(fd);
  return port;
}

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
  for (auto& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// readResponse stores names in lower case, so ask in lower case. If a name has several entries,
// the last one is returned.
std::string RawResponse::header(const std::string& name) const {
  auto [from, to] = headers.equal_range(name);
  if (from == to)
    return {};
  return std::prev(to)->second;
}

Client::Client(int port, const std::string& addr) : fd_(connectTo(port, addr)) {}

int Client::localPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool Client::send(std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Ends only the sending side; the response can still be read.
void Client::closeWrite() {
  ::shutdown(fd_, SHUT_WR);
}

void Client::close() {
  if (fd_ >= 0)
    ::close(fd_);
  // Makes a second close do nothing and fill return false.
  fd_ = -1;
}

// Waits for one batch of bytes and appends it to buf_. False means the deadline passed, the wait
// failed or the stream ended; only the last sets eof_, which is how callers tell them apart.
bool Client::fill(std::chrono::steady_clock::time_point end) {
  if (fd_ < 0 || eof_)
    return false;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // A negative timeout would make poll wait forever.
  if (left.count() <= 0)
    return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
    return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

// Takes nothing out of buf_, so readResponse can still parse what was awaited.
bool Client::readUntil(std::string_view marker, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (buf_.find(marker) == std::string::npos) {
    if (!fill(end))
      return false;
  }
  return true;
}

// Drains input until fill gives up. A server that merely falls silent until the limit yields
// false, because eof_ stays unset.
bool Client::closedByServer(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (fill(end)) {
  }
  return eof_;
}

// limit covers the whole response. With partial, a body cut short is returned as far as it came;
// an incomplete head gives nullopt either way.
std::optional<RawResponse> Client::readResponse(bool head, std::chrono::milliseconds limit,
                                                bool partial) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (buf_.find("\r\n\r\n") == std::string::npos) {
    if (!fill(end))
      return std::nullopt;
  }
  const size_t headEnd = buf_.find("\r\n\r\n");
  const std::string headText = buf_.substr(0, headEnd);
  buf_.erase(0, headEnd + 4);
  RawResponse r;
  size_t eol = headText.find("\r\n");
  r.statusLine = headText.substr(0, eol);
  // "HTTP/1.1 200" is 12 bytes: the version takes the first 8 and the status starts at offset 9.
  if (r.statusLine.size() < 12)
    return std::nullopt;
  r.version = r.statusLine.substr(0, 8);
  r.status = std::atoi(r.statusLine.c_str() + 9);
  size_t pos = eol == std::string::npos ? headText.size() : eol + 2;
  while (pos < headText.size()) {
    size_t e = headText.find("\r\n", pos);
    if (e == std::string::npos)
      e = headText.size();
    std::string h = headText.substr(pos, e - pos);
    size_t colon = h.find(':');
    if (colon != std::string::npos)
      r.headers.emplace(lower(h.substr(0, colon)), trimmed(std::string_view(h).substr(colon + 1)));
    pos = e + 2;
  }
  // These responses have no body whatever their headers say, so waiting for one would run into the
  // deadline.
  if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1)
    return r;
  auto cut = [&]() -> std::optional<RawResponse> {
    if (!partial)
      return std::nullopt;
    return r;
  };
  if (lower(r.header("transfer-encoding")) == "chunked") {
    r.chunked = true;
    for (;;) {
      while (buf_.find("\r\n") == std::string::npos) {
        if (!fill(end))
          return cut();
      }
      size_t le = buf_.find("\r\n");
      // The size is hexadecimal, and strtoul stops at the first other character, so "1a;x" gives
      // 26.
      size_t n = std::strtoul(buf_.substr(0, le).c_str(), nullptr, 16);
      // For "5\r\nhello\r\n", le is 1 and n is 5, so 10 bytes are needed: the size line, the data
      // and the closing line end. The data starts at offset 3.
      while (buf_.size() < le + 2 + n + 2) {
        if (!fill(end)) {
          if (buf_.size() > le + 2)
            r.body += buf_.substr(le + 2, std::min(n, buf_.size() - le - 2));
          buf_.clear();
          return cut();
        }
      }
      r.body += buf_.substr(le + 2, n);
      buf_.erase(0, le + 2 + n + 2);
      // The zero-size chunk ends the body; its five bytes "0\r\n\r\n" are already removed.
      if (n == 0)
        return r;
    }
  }
  if (!r.header("content-length").empty()) {
    size_t n = std::stoul(r.header("content-length"));
    while (buf_.size() < n) {
      if (!fill(end)) {
        r.body = std::move(buf_);
        buf_.clear();
        return cut();
      }
    }
    r.body = buf_.substr(0, n);
    // Bytes past the stated length stay in buf_ as the start of the next response.
    buf_.erase(0, n);
    return r;
  }
  // With neither framing header, the body runs until the server closes, so a timeout leaves it
  // incomplete.
  while (fill(end)) {
  }
  if (!eof_ && !partial)
    return std::nullopt;
  r.body = std::move(buf_);
  buf_.clear();
  return r;
}

std::optional<RawResponse> rawRequest(int port, const std::string& bytes,
                                      std::chrono::milliseconds timeout) {
  Client c(port);
  if (!c.connected())
    return std::nullopt;
  c.send(bytes);
  // A HEAD answer may state a length without sending a body, so readResponse has to be told.
  return c.readResponse(bytes.starts_with("HEAD "), timeout, true);
}

// Adds Host unless a line already gives it, and always adds Connection: close. Content-Length is
// added for a body or a POST, so do not pass it as well.
std::optional<RawResponse> httpRequest(int port, const std::string& method,
                                       const std::string& target,
                                       const std::vector<std::string>& headerLines,
                                       const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& h : headerLines) {
    if (lower(h.substr(0, 5)) == "host:")
      hasHost = true;
  }
  if (!hasHost)
    req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headerLines)
    req += h + "\r\n";
  req += "Connection: close\r\n";
  if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return rawRequest(port, req);
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look catches a condition that came true during the final sleep, and means cond is
  // tested even with a limit of zero.
  return cond();
}

Daemon::Daemon(std::vector<std::string> args, std::vector<std::string> env) {
  logPath_ = logDir_ / "stashd.log";
  proc::SpawnOptions o;
  o.argv.push_back(stashdBinary());
  for (auto& a : args)
    o.argv.push_back(a);
  o.env = std::move(env);
  o.stdoutPath = logPath_;
  o.stderrPath = logPath_;
  auto pid = proc::spawn(o);
  // After a failed spawn pid_ is -1, so stop and the destructor signal nothing.
  pid_ = pid ? *pid : -1;
}

Daemon::~Daemon() {
  if (pid_ > 0)
    stop();
}

bool Daemon::waitReady(int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto r = httpRequest(port, "GET", "/api/status");
    if (r && r->status == 200)
      return true;
    // A zero wait only asks whether the process has ended, so an early exit is noticed without
    // using up the limit. Once it has been waited for, its pid may be reused, so pid_ is reset to
    // keep stop from signalling a stranger.
    if (pid_ > 0 && proc::wait(pid_, std::chrono::milliseconds(0)).has_value()) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Asks with SIGTERM first and kills only after limit. The result is -1 both when nothing was
// running and when the process had to be killed.
int Daemon::stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0)
    return -1;
  ::kill(pid_, SIGTERM);
  auto st = proc::wait(pid_, limit);
  if (!st) {
    ::kill(pid_, SIGKILL);
    // A killed process still has to be waited for, or it stays behind as a zombie.
    proc::wait(pid_);
    pid_ = -1;
    return -1;
  }
  pid_ = -1;
  return *st;
}

std::string Daemon::log() const {
  return readFile(logPath_);
}

RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& cwd, std::chrono::milliseconds limit) {
  TempDir tmp;
  proc::SpawnOptions o;
  o.argv = argv;
  o.env = env;
  o.cwd = cwd;
  // Output goes to files, which do not fill up as a pipe does, so the program cannot block while
  // this only waits for it.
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
  // -1 marks a run killed at the limit; whatever it wrote until then is still returned. Both files
  // are read now because tmp removes them on return.
  r.status = st.value_or(-1);
  r.out = readFile(tmp / "out");
  r.err = readFile(tmp / "err");
  return r;
}

}  // namespace stash::testkit
