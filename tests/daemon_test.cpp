// End to end: the built stashd on a free port with a temporary kit root,
// spoken to over raw sockets.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/respond.h"
#include "core/testkit/testkit.h"

namespace stash {
namespace {

using nlohmann::json;
using testkit::httpRequest;

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testkit::freePort();
    testkit::writeFile(root_ / "kit.json", R"({"name":"Test kit","items":[
      {"id":"a","kind":"zim","dest":"library/a.zim","size_mb":1},
      {"id":"r","kind":"runtime","platform":"plan9-mips","dest":"runtime/x"}]})");
    testkit::writeFile(root_ / "maps/world.pmtiles", std::string("0123456789abcdef"));
    testkit::writeFile(root_ / "maps/sub/x.txt", "x");
    start();
  }
  void start(std::vector<std::string> env = {}) {
    env.push_back("STASHD_OFFLINE=1");
    env.push_back("STASHD_OPENROUTER_API_KEY=sk-or-environment-key-1234");
    daemon_ = std::make_unique<testkit::Daemon>(
        std::vector<std::string>{"serve", "--root", root_.path(), "--port", std::to_string(port_),
                                 "--no-children"},
        env);
    ASSERT_TRUE(daemon_->waitReady(port_)) << daemon_->log();
  }
  testkit::RawResponse get(const std::string& target, std::vector<std::string> headers = {}) {
    auto r = httpRequest(port_, "GET", target, headers);
    EXPECT_TRUE(r) << target;
    return r.value_or(testkit::RawResponse{});
  }
  testkit::RawResponse post(const std::string& target, const std::string& body,
                            std::vector<std::string> headers = {}) {
    auto r = httpRequest(port_, "POST", target, headers, body);
    EXPECT_TRUE(r) << target;
    return r.value_or(testkit::RawResponse{});
  }
  // The daemon started again under a soft descriptor limit of files, which
  // it inherits; this process gets its own limit back.
  void restartWithFileLimit(rlim_t files) {
    daemon_->stop();
    daemon_.reset();
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit lim = old;
    lim.rlim_cur = files;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    start();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  }
  json config(const std::string& body) {
    auto r = post("/api/config", body);
    EXPECT_EQ(r.status, 200) << body << " -> " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  testkit::TempDir root_;
  int port_ = 0;
  std::unique_ptr<testkit::Daemon> daemon_;
};

// The Host and Origin tests, on a daemon bound to loopback and on one that
// serves the network (--lan).
TEST_F(DaemonTest, RequestGuard) {
  const int lanPort = testkit::freePort();
  testkit::Daemon lanDaemon({"serve", "--root", root_.path(), "--port", std::to_string(lanPort),
                             "--no-children", "--lan"},
                            {"STASHD_OFFLINE=1"});
  ASSERT_TRUE(lanDaemon.waitReady(lanPort)) << lanDaemon.log();
  const std::string badHost = "{\"error\":\"unexpected Host header\"}\n";
  const std::string crossOrigin = "{\"error\":\"cross-origin request refused\"}\n";
  struct Case {
    bool lan;
    const char* method;
    const char* target;
    std::vector<std::string> headers;  // without a Host line, 127.0.0.1:<port> is sent
    int want;
  };
  const std::string h = "Host: 127.0.0.1:8723";
  const Case cases[] = {
      // Host test.
      {false, "GET", "/api/status", {"Host: localhost:8723"}, 200},
      {false, "GET", "/api/status", {h}, 200},
      {false, "GET", "/api/status", {"Host: [::1]:8723"}, 200},
      {false, "GET", "/api/status", {"Host: 192.168.1.20:8723"}, 200},
      {false, "GET", "/api/status", {"Host: "}, 200},
      {false, "GET", "/api/status", {"Host: LOCALHOST:8723"}, 403},
      {false, "GET", "/api/status", {"Host: example.com:8723"}, 403},
      {false, "GET", "/api/status", {"Host: localhost.evil.com"}, 403},
      {false, "GET", "/api/status", {"Host: localhost.evil.com:8723"}, 403},
      {false, "GET", "/api/status", {"Host: a:b:c"}, 403},
      // A ".local" name reaches a loopback-only daemon only by DNS rebinding.
      {false, "GET", "/api/status", {"Host: kit.local:8723"}, 403},
      {true, "GET", "/api/status", {"Host: kit.local:8723"}, 200},
      {true, "GET", "/api/status", {"Host: example.com:8723"}, 403},
      // An absolute URL in the request line names the host.
      {false, "GET", "http://evil.example:8723/api/status", {h}, 403},
      {false, "GET", "http://127.0.0.1:8723/api/status", {"Host: evil.example"}, 200},
      {false,
       "POST",
       "http://127.0.0.1:8723/api/status",
       {"Host: evil.example", "Origin: http://127.0.0.1:8723"},
       200},
      // Origin test, writes only.
      {false, "POST", "/api/status", {h, "Origin: http://127.0.0.1:8723"}, 200},
      {false, "POST", "/api/status", {h, "Origin: https://127.0.0.1:8723"}, 200},
      {false, "POST", "/api/status", {h}, 200},
      {false, "POST", "/api/status", {h, "Origin: http://localhost:8723"}, 403},
      {false, "POST", "/api/status", {h, "Origin: http://127.0.0.1:9999"}, 403},
      {false, "DELETE", "/api/status", {h, "Origin: http://evil.example"}, 403},
      {false, "GET", "/api/status", {h, "Origin: http://evil.example"}, 200},
      // Sandboxed frames, data: and file: pages send "null".
      {false, "POST", "/api/status", {h, "Origin: null"}, 403},
      {false, "PUT", "/api/status", {h, "Origin: null"}, 403},
      {false, "GET", "/api/status", {h, "Origin: null"}, 200},
      {false, "POST", "/api/status", {h, "Sec-Fetch-Site: cross-site"}, 403},
      {false, "POST", "/api/status", {h, "Sec-Fetch-Site: same-site"}, 403},
      {false, "POST", "/api/status", {h, "Sec-Fetch-Site: same-origin"}, 200},
      {false, "POST", "/api/status", {h, "Sec-Fetch-Site: none"}, 200},
      {false, "GET", "/api/status", {h, "Sec-Fetch-Site: cross-site"}, 200},
  };
  for (const auto& c : cases) {
    std::string what = std::string(c.lan ? "lan " : "") + c.method + " " + c.target;
    for (const auto& line : c.headers)
      what += " | " + line;
    auto r = httpRequest(c.lan ? lanPort : port_, c.method, c.target, c.headers,
                         c.method == std::string("GET") ? "" : "{}");
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, c.want) << what;
    if (c.want == 403) {
      bool host = r->body == badHost, origin = r->body == crossOrigin;
      EXPECT_TRUE(host || origin) << what << ": " << r->body;
    }
  }
  // A huge Host header is refused or rejected, and the daemon keeps serving.
  auto r = get("/api/status", {"Host: " + std::string(100000, 'a')});
  EXPECT_GE(r.status, 400);
  EXPECT_EQ(get("/api/status").status, 200);
}

// A page that cannot read the key tries to send it to a host of its own:
// first the provider's base URL, then a request for that provider's model.
TEST_F(DaemonTest, AWebPageCannotRedirectAStoredKey) {
  config(R"({"providers":{"anthropic":{"api_key":"sk-ant-secret-0123456789"}}})");
  const std::string before = testkit::readFile(root_ / "state/config.json");
  for (const char* origin : {"Origin: null", "Sec-Fetch-Site: cross-site"}) {
    auto r = post("/api/config", R"({"providers":{"anthropic":{"base_url":"http://127.0.0.1:1"}}})",
                  {origin});
    EXPECT_EQ(r.status, 403) << origin;
    r = post(
        "/v1/messages",
        R"({"model":"anthropic/claude-x","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})",
        {origin, "Content-Type: text/plain"});
    EXPECT_EQ(r.status, 403) << origin;
    EXPECT_EQ(r.body, "{\"error\":\"cross-origin request refused\"}\n");
  }
  EXPECT_EQ(testkit::readFile(root_ / "state/config.json"), before);

  // Changes made from this computer are logged by provider, never with the key.
  config(R"({"providers":{"anthropic":{"base_url":"http://127.0.0.1:1/"}}})");
  config(R"({"providers":{"anthropic":{"base_url":""}}})");
  const std::string log = daemon_->log();
  EXPECT_NE(log.find("settings: anthropic base_url set to \"http://127.0.0.1:1\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("settings: anthropic base_url reset to the default"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("sk-ant-secret"), std::string::npos) << log;
}

TEST_F(DaemonTest, RedirectsAndStaticFolders) {
  auto r = get("/maps");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("location"), "/maps/");
  r = get("//api/./status");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("location"), "/api/status");
  r = get("/maps/../api/status?x=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("location"), "/api/status?x=1");

  for (const char* p : {"/maps/", "/maps/sub/", "/voice/", "/maps/missing.pmtiles"}) {
    r = get(p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body.substr(0, 18), "404 page not found") << p;
  }
  // Kit content never runs script at the daemon's origin, whatever it is.
  testkit::writeFile(root_ / "maps/page.svg",
                     "<svg xmlns='http://www.w3.org/2000/svg'><script>x</script></svg>");
  testkit::writeFile(root_ / "voice/page", "<html><script>x</script></html>");
  testkit::writeFile(root_ / "library/page.xhtml", "<html xmlns='http://www.w3.org/1999/xhtml'/>");
  testkit::writeFile(root_ / "local/page.html", "<html><script>x</script></html>");
  for (const char* p :
       {"/maps/page.svg", "/voice/page", "/files/library/page.xhtml", "/files/local/page.html",
        "/files/library/missing.html", "/maps/none", "/voice/"}) {
    r = get(p);
    EXPECT_EQ(r.header("content-security-policy"), "sandbox") << p;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << p;
  }
  r = get("/maps/world.pmtiles", {"Range: bytes=2-5"});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "2345");
  EXPECT_EQ(r.header("content-range"), "bytes 2-5/16");
  r = get("/maps/world.pmtiles");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789abcdef");
  // Escapes out of the folder never reach the file system.
  for (const char* p : {"/maps/%2e%2e/kit.json", "/maps/..%2fkit.json", "/maps/%00x"}) {
    r = get(p);
    EXPECT_NE(r.status, 200) << p;
    EXPECT_EQ(r.body.find("Test kit"), std::string::npos) << p;
  }
}

TEST_F(DaemonTest, StatusRecord) {
  auto r = get("/api/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  auto s = json::parse(r.body);
  EXPECT_EQ(s["kit"], "Test kit");
  EXPECT_EQ(s["stashd_version"], "0.1.0");
  ASSERT_EQ(s["items"].size(), 1u);  // the other platform's runtime is left out
  EXPECT_EQ(s["missing"], 1);
  EXPECT_EQ(s["present"], 0);
  EXPECT_TRUE(s["library"]["zims"].is_null());
  EXPECT_FALSE(s["online"]);
  EXPECT_TRUE(s["providers"]["openrouter"]);
  EXPECT_FALSE(s["providers"]["anthropic"]);
  EXPECT_EQ(s["default_model"], "auto");
  // Members are written sorted by name.
  // nlohmann::json sorts its members, so compare against the text itself.
  size_t at = 0;
  for (const char* key :
       {"\"children\"", "\"cloud_model\"", "\"default_model\"", "\"items\"", "\"kit\"",
        "\"library\"", "\"missing\"", "\"models\"", "\"online\"", "\"platform\"", "\"present\"",
        "\"providers\"", "\"root\"", "\"stashd_version\""}) {
    size_t p = r.body.find(key, at);
    EXPECT_NE(p, std::string::npos) << key;
    at = p == std::string::npos ? at : p;
  }
  // Edits to kit.json show at the next request.
  testkit::writeFile(root_ / "library/a.zim", "zim");
  testkit::writeFile(root_ / "library/B.ZIM", "not listed");
  s = json::parse(get("/api/status").body);
  EXPECT_EQ(s["present"], 1);
  EXPECT_EQ(s["library"]["zims"], json::array({root_ / "library/a.zim"}));
}

TEST_F(DaemonTest, SettingsRules) {
  // The view shows the environment key as a hint only.
  auto v = json::parse(get("/api/config").body);
  EXPECT_TRUE(v["providers"]["openrouter"]["configured"]);
  EXPECT_EQ(v["providers"]["openrouter"]["key_hint"], "sk-o...1234");
  EXPECT_EQ(v["default_model"], "auto");
  EXPECT_EQ(v["smart_sync"], json::parse(R"({"enabled":false})"));
  EXPECT_FALSE(v.contains("home"));

  v = config(
      R"({"providers":{"anthropic":{"api_key":"  sk-ant-0123456789abcdef  ","base_url":"http://x//"},
                             "tinfoil":{"api_key":"short"}},"default_model":" local ","home":{"lat":1.5,"lon":2,"name":" Camp "}})");
  EXPECT_EQ(v["providers"]["anthropic"]["key_hint"], "sk-a...cdef");
  EXPECT_EQ(v["providers"]["anthropic"]["base_url"], "http://x");
  EXPECT_EQ(v["providers"]["tinfoil"]["key_hint"], "set");
  EXPECT_EQ(v["default_model"], "local");
  EXPECT_EQ(v["home"]["name"], " Camp ");

  std::string file = testkit::readFile(root_ / "state/config.json");
  EXPECT_NE(file.find("sk-ant-0123456789abcdef"), std::string::npos);
  EXPECT_EQ(file.find("sk-or-environment"), std::string::npos);  // env keys never reach the file
  EXPECT_NE(file.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "state/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A blank key changes nothing; clear removes; base_url "" returns to the default.
  v = config(R"({"providers":{"anthropic":{"api_key":"   "}}})");
  EXPECT_TRUE(v["providers"]["anthropic"]["configured"]);
  v = config(R"({"providers":{"anthropic":{"clear":true,"base_url":""}}})");
  EXPECT_FALSE(v["providers"]["anthropic"]["configured"]);
  EXPECT_EQ(v["providers"]["anthropic"]["base_url"], "");
  // Clearing the openrouter key leaves it configured through the environment.
  v = config(R"({"providers":{"openrouter":{"clear":true}}})");
  EXPECT_TRUE(v["providers"]["openrouter"]["configured"]);

  // null changes nothing; blank clears.
  v = config(R"({"default_model":null})");
  EXPECT_EQ(v["default_model"], "local");
  v = config(R"({"default_model":"  "})");
  EXPECT_EQ(v["default_model"], "auto");

  // An unknown provider refuses the whole request.
  auto r = post("/api/config", R"({"default_model":"x","providers":{"other":{"api_key":"k"}}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"unknown provider other\"}\n");
  EXPECT_EQ(json::parse(get("/api/config").body)["default_model"], "auto");

  // Bad bodies.
  for (std::string body : {std::string("{"), std::string(R"({"ask_sources":"many"})"),
                           std::string(R"({"providers":{"anthropic":{"clear":"yes"}}})"),
                           "{\"default_model\":\"" + std::string(70000, 'x') + "\"}"}) {
    r = post("/api/config", body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 40);
    EXPECT_EQ(r.body.rfind("{\"error\":\"bad JSON: ", 0), 0u) << r.body;
  }
  r = httpRequest(port_, "PUT", "/api/config", {}, "{}").value();
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "{\"error\":\"GET or POST\"}\n");
}

TEST_F(DaemonTest, RequestLog) {
  get("/api/status");
  get("/maps/world.pmtiles");
  get("/kiwix/x");
  // A line break in the path cannot forge a log line; control bytes are escaped.
  get("/x%0a2020/01/01%2000:00:00%20forged%0d%1b[31m");
  daemon_->stop();
  std::string log = daemon_->log();
  EXPECT_NE(log.find(" GET /api/status "), std::string::npos) << log;
  EXPECT_EQ(log.find("\n2020/01/01"), std::string::npos) << log;
  EXPECT_NE(log.find(" GET /x\\n2020/01/01 00:00:00 forged\\r\\x1b[31m "), std::string::npos)
      << log;
  EXPECT_EQ(log.find("/maps/"), std::string::npos) << log;
  EXPECT_EQ(log.find("/kiwix/"), std::string::npos) << log;
  EXPECT_NE(log.find("shutting down"), std::string::npos) << log;
  EXPECT_NE(log.find("serving Test kit on http://127.0.0.1:" + std::to_string(port_) + "/"),
            std::string::npos)
      << log;
}

TEST_F(DaemonTest, SecondServeOnThePortExitsZero) {
  auto r = testkit::run({testkit::stashdBinary(), "serve", "--root", root_.path(), "--port",
                         std::to_string(port_), "--no-children"},
                        {"STASHD_OFFLINE=1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("stashd is already running on port " + std::to_string(port_)),
            std::string::npos)
      << r.err;
}

TEST_F(DaemonTest, SecondServeWithOpenOpensTheFirstDaemonsPage) {
  // A stand-in for the desktop's URL opener records what it was asked to open.
  testkit::TempDir bin;
  testkit::writeFile(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> " + bin.path() + "/opened\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  std::string path = "PATH=" + bin.path() + ":" + std::getenv("PATH");
  auto r = testkit::run({testkit::stashdBinary(), "serve", "--root", root_.path(), "--port",
                         std::to_string(port_), "--no-children", "--open"},
                        {"STASHD_OFFLINE=1", path});
  EXPECT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < 100 && !testkit::exists(bin / "opened"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(testkit::readFile(bin / "opened"), "http://127.0.0.1:" + std::to_string(port_) + "/\n");
}

TEST_F(DaemonTest, LaterSignalsAreAbsorbedWhileShuttingDown) {
  // An event stream keeps a handler busy while the signals arrive.
  int fd = testkit::connectTo(port_);
  ASSERT_GE(fd, 0);
  std::string req =
      "GET /api/fetch?stream=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 3; i++) {
    ::kill(daemon_->pid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(daemon_->stop(), 0);
  ::close(fd);
  std::string log = daemon_->log();
  EXPECT_EQ(log.find("shutting down"), log.rfind("shutting down")) << log;
}

TEST_F(DaemonTest, BadRequestsLeaveItServing) {
  using namespace std::string_literals;  // "..."s keeps the embedded NUL
  std::vector<std::string> raw = {
      "GARBAGE\r\n\r\n",
      "GET /" + std::string(200000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a\0b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"s,
      "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
      "99999999999999999999\r\n\r\n",
      "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const auto& bytes : raw) {
    auto r = testkit::rawRequest(port_, bytes, std::chrono::seconds(3));
    if (r) {
      EXPECT_GE(r->status, 400) << bytes.substr(0, 30);
    }
  }
  EXPECT_EQ(get("/api/status").status, 200);
}

// Clients that send a header and then stall their bodies, more of them than
// the daemon has descriptors for: a normal request still gets an answer at
// once, either served or told the daemon is busy.
TEST_F(DaemonTest, StalledBodiesCannotStarveOtherClients) {
  // The daemon gets a small descriptor limit; this process keeps room.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 1024)
    GTEST_SKIP() << "needs a descriptor limit of at least 1024";
  restartWithFileLimit(256);

  std::vector<int> stalled;
  for (int i = 0; i < 300; i++) {
    int fd = testkit::connectTo(port_);
    ASSERT_GE(fd, 0);
    std::string head =
        "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto t0 = std::chrono::steady_clock::now();
  auto r = testkit::rawRequest(port_, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                               std::chrono::seconds(5));
  ASSERT_TRUE(r) << "no answer while stalled clients hold the daemon";
  EXPECT_TRUE(r->status == 200 || r->status == 503) << r->status;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  for (int fd : stalled)
    ::close(fd);
  // Once they are gone the daemon serves as before.
  bool served = false;
  for (int i = 0; i < 100 && !served; i++) {
    auto again = httpRequest(port_, "GET", "/api/status");
    served = again && again->status == 200;
    if (!served)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
}

// With 8,192 descriptors, a thousand keep-alive clients and 50 more
// connections held open at once are all served, none told the daemon is busy.
TEST_F(DaemonTest, AThousandClientsAtOnceAreAllServed) {
  // Both ends need room for them.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 8192)
    GTEST_SKIP() << "needs a descriptor limit of at least 8192";
  rlimit wide = own;
  wide.rlim_cur = 8192;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &wide), 0);
  restartWithFileLimit(8192);

  const std::string req = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<testkit::Client>> clients;
  for (int i = 0; i < 1050; i++) {
    clients.push_back(std::make_unique<testkit::Client>(port_));
    ASSERT_TRUE(clients.back()->connected()) << i;
    ASSERT_TRUE(clients.back()->send(req)) << i;
  }
  std::map<int, int> statuses;
  for (auto& c : clients) {
    auto r = c->readResponse(false, std::chrono::seconds(20));
    statuses[r ? r->status : 0]++;
  }
  // And a second request on each, still open.
  for (auto& c : clients)
    ASSERT_TRUE(c->send(req));
  for (auto& c : clients) {
    auto r = c->readResponse(false, std::chrono::seconds(20));
    statuses[r ? r->status : 0]++;
  }
  clients.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 2100}}));
}

TEST_F(DaemonTest, ShutdownWithinThreeSecondsWithAnOpenConnection) {
  // A client that sent half a header and went quiet must not hold up the stop.
  int fd = testkit::connectTo(port_);
  ASSERT_GE(fd, 0);
  ::send(fd, "GET /api/status HTTP/1.1\r\n", 26, 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon_->stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4500));
  ::close(fd);
}

TEST_F(DaemonTest, SettingsChangesOnlyFromThisComputer) {
  auto ips = lanIPs();
  if (ips.empty())
    GTEST_SKIP() << "no non-loopback address on this machine";
  daemon_->stop();
  daemon_.reset();
  port_ = testkit::freePort();
  daemon_ = std::make_unique<testkit::Daemon>(
      std::vector<std::string>{"serve", "--root", root_.path(), "--port", std::to_string(port_),
                               "--no-children", "--lan"},
      std::vector<std::string>{"STASHD_OFFLINE=1"});
  ASSERT_TRUE(daemon_->waitReady(port_));
  // Connect to the machine's own network address: the peer is not loopback.
  int fd = testkit::connectTo(port_, ips[0]);
  ASSERT_GE(fd, 0);
  auto exchange = [&](const std::string& req) {
    ::send(fd, req.data(), req.size(), 0);
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos || got.find("}\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0)
        break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0)
        break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  };
  std::string host = "Host: " + ips[0] + ":" + std::to_string(port_) + "\r\n";
  std::string r = exchange("POST /api/config HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}");
  EXPECT_NE(r.find("403"), std::string::npos) << r;
  EXPECT_NE(r.find("settings can only be changed from this computer"), std::string::npos) << r;
  r = exchange("GET /api/config HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_NE(r.find("200 OK"), std::string::npos) << r;
  EXPECT_NE(r.find("key_hint"), std::string::npos) << r;
  ::close(fd);
}

TEST(DaemonCommands, VersionHelpAndUnknownWords) {
  auto bin = testkit::stashdBinary();
  auto r = testkit::run({bin, "version", "--root", "/nowhere"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "stashd 0.1.0 linux-amd64\n");
  r = testkit::run({bin, "help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("stashd 0.1.0 - Fern kit daemon\n", 0), 0u);
  r = testkit::run({bin, "frobnicate"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("usage: stashd [command] [flags]"), std::string::npos);
  r = testkit::run({bin, "--bogus"});
  EXPECT_EQ(r.status, 2);
  r = testkit::run({bin, "-h"});
  EXPECT_EQ(r.status, 0);
}

TEST(DaemonCommands, StatusWithoutManifest) {
  testkit::TempDir root;
  auto r = testkit::run({testkit::stashdBinary(), "status", "--root", root.path()},
                        {"STASHD_OFFLINE=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto s = json::parse(r.out);
  EXPECT_EQ(s["kit"], "(no kit.json)");
  EXPECT_TRUE(s["items"].is_null());
  EXPECT_EQ(s["children"], json::object());
  EXPECT_TRUE(s["library"]["zims"].is_null());
  EXPECT_EQ(r.out.substr(0, 4), "{\n  ");
}

TEST(DaemonCommands, GarbageManifestStillServes) {
  testkit::TempDir root;
  testkit::writeFile(root / "kit.json", "{\"name\": <not json");
  int port = testkit::freePort();
  testkit::Daemon d(
      {"serve", "--root", root.path(), "--port", std::to_string(port), "--no-children"},
      {"STASHD_OFFLINE=1"});
  ASSERT_TRUE(d.waitReady(port)) << d.log();
  auto r = httpRequest(port, "GET", "/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["kit"], "(no kit.json)");
  // fetch treats it as an error.
  auto f = testkit::run({testkit::stashdBinary(), "fetch", "--root", root.path()});
  EXPECT_EQ(f.status, 1);
  EXPECT_NE(f.err.find("load kit.json in " + root.path() + ": kit.json: "), std::string::npos)
      << f.err;
}

TEST(DaemonCommands, StatusEscapesHtmlCharacters) {
  testkit::TempDir root;
  testkit::writeFile(root / "kit.json", R"({"name":"<b>&kit</b>"})");
  auto r = testkit::run({testkit::stashdBinary(), "status", "--root", root.path()},
                        {"STASHD_OFFLINE=1"});
  EXPECT_NE(r.out.find(R"("kit": "\u003cb\u003e\u0026kit\u003c/b\u003e")"), std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace stash
