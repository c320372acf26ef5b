#pragma once
// Helpers for tests: temporary folders, free ports, raw HTTP over a socket,
// and the built daemon run as a child process.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stash::testkit {

// Source and build folders of this tree.
std::string sourceDir();
std::string buildDir();
std::string stashdBinary();  // <build>/stashd

// A fresh folder under the system's temp folder, removed with its contents
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& data);  // creates parents
std::string readFile(const std::string& path);                     // "" when missing
bool exists(const std::string& path);
long long fileSize(const std::string& path);  // -1 when missing
// Every *.json file below root that does not parse: after any fault, the
// state files of a kit must still be whole.
std::vector<std::string> unparsableJSON(const std::string& root);

// Polls cond every 20 ms until it holds or the time is up; its last answer.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit);

// A TCP port nobody listens on right now.
int freePort();

// A TCP connection to addr:port (addr an IPv4 text, loopback by default),
// or -1.
int connectTo(int port, const std::string& addr = "127.0.0.1");
// A socket listening on a free loopback port (its number in port), or -1.
int listenLoopback(int& port, int backlog = 64);

struct RawResponse {
  int status = 0;
  std::string statusLine;                           // "HTTP/1.1 200 OK"
  std::string version;                              // "HTTP/1.1"
  std::multimap<std::string, std::string> headers;  // names lower-cased, in order
  std::string body;                                 // de-chunked
  bool chunked = false;
  // The last value of the header (lower-case name), "" when absent.
  std::string header(const std::string& lowerName) const;
};

// A raw client connection to a loopback port that reads responses one by
// one, as they arrive.
class Client {
 public:
  explicit Client(int port, const std::string& addr = "127.0.0.1");
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int localPort() const;
  bool send(std::string_view data);
  void closeWrite();
  void close();

  // Reads until the buffer holds marker (true) or the time is up or the
  // server closes (false).
  bool readUntil(std::string_view marker,
                 std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Whether the server closes the connection within the limit (buffered
  // bytes are kept).
  bool closedByServer(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // One whole response; for HEAD requests pass head = true (no body). A body
  // cut short by the server closing is nullopt, or with partial what came.
  std::optional<RawResponse> readResponse(bool head = false,
                                          std::chrono::milliseconds limit = std::chrono::seconds(5),
                                          bool partial = false);
  // The bytes received and not yet taken by readResponse.
  std::string& buffered() { return buf_; }

 private:
  bool fill(std::chrono::steady_clock::time_point end);

  int fd_ = -1;
  bool eof_ = false;
  std::string buf_;
};

// Sends raw bytes to 127.0.0.1:port and reads one response (up to the
// timeout); a body the server cuts short comes as far as it got. Nullopt
// when nothing parseable came back.
std::optional<RawResponse> rawRequest(int port, const std::string& bytes,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
// A simple request: "GET /x HTTP/1.1" with Host 127.0.0.1:port, Connection:
// close, the extra header lines and the body (with its Content-Length).
std::optional<RawResponse> httpRequest(int port, const std::string& method,
                                       const std::string& target,
                                       const std::vector<std::string>& headerLines = {},
                                       const std::string& body = {});

// The built stashd run in the background; stopped (SIGTERM, then SIGKILL)
// when the object goes.
class Daemon {
 public:
  // Runs `stashd <args...>` with the extra environment entries; output goes
  // to a log file in the kit root's parent temp folder.
  Daemon(std::vector<std::string> args, std::vector<std::string> env = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Polls until the port answers /api/status with 200 or the time is up.
  bool waitReady(int port, std::chrono::milliseconds limit = std::chrono::seconds(15));
  // SIGTERM and wait; returns the exit status (-1 on timeout, after SIGKILL).
  int stop(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::string log() const;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::string logPath_;
  TempDir logDir_;
};

// Runs a program to completion; returns exit status, with stdout/stderr.
struct RunResult {
  int status = -1;
  std::string out, err;
};
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              const std::string& cwd = {},
              std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace stash::testkit
