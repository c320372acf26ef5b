/*
 * Exercises the probe and its cache against real loopback sockets. The Listener leaves connections
 * in its backlog until accepted() drains and counts them, so each count covers the probes made
 * since the previous one. Tests age the cache by moving onlineAt back instead of sleeping.
 */
#include "core/online.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/testkit/testkit.h"

namespace stash {
namespace {

// A listener on a free loopback port that counts the connections it accepts.
class Listener {
 public:
  Listener() { fd_ = testkit::listenLoopback(port_); }
  ~Listener() { ::close(fd_); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections waiting in the backlog: each probe leaves one.
  int accepted() {
    int n = 0;
    for (;;) {
      // Set again on each round because select may change it. 20 ms without a new connection ends
      // the count.
      timeval tv{0, 20000};
      fd_set set;
      FD_ZERO(&set);
      FD_SET(fd_, &set);
      if (::select(fd_ + 1, &set, nullptr, nullptr, &tv) <= 0)
        return n;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0)
        ::close(c);
      n++;
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::unique_ptr<Kit> kitWith(std::vector<std::string> targets) {
  auto kit = newKit("/nonexistent");
  kit->probeTargets = std::move(targets);
  kit->probeTimeout = std::chrono::milliseconds(300);
  return kit;
}

// Nothing listens on a port just reported free, so connecting there fails quickly.
std::string closedPort() {
  return "127.0.0.1:" + std::to_string(testkit::freePort());
}

TEST(Online, ProbesInOrderUntilOneAnswers) {
  Listener up;
  auto kit = kitWith({closedPort(), up.addr()});
  EXPECT_TRUE(online(*kit));
  EXPECT_EQ(up.accepted(), 1);
  EXPECT_FALSE(online(*kitWith({closedPort(), closedPort()})));
}

TEST(Online, CachesForThirtySeconds) {
  Listener up;
  auto kit = kitWith({up.addr()});
  EXPECT_TRUE(online(*kit));
  EXPECT_TRUE(online(*kit));
  EXPECT_EQ(up.accepted(), 1);  // the second call used the cache
  // Age the cache past its life: the next call probes again.
  kit->onlineAt = std::chrono::steady_clock::now() - std::chrono::seconds(31);
  EXPECT_TRUE(online(*kit));
  // The earlier count emptied the backlog, so 1 here means exactly one new probe.
  EXPECT_EQ(up.accepted(), 1);
}

TEST(Online, MarkOfflineHoldsWithoutProbing) {
  Listener up;
  auto kit = kitWith({up.addr()});
  markOffline(*kit);
  EXPECT_FALSE(online(*kit));
  EXPECT_EQ(up.accepted(), 0);
  // The offline mark ages like any cached answer: at 31 seconds it is past the 30-second life, and
  // the listener is probed again.
  kit->onlineAt = std::chrono::steady_clock::now() - std::chrono::seconds(31);
  EXPECT_TRUE(online(*kit));
}

TEST(Online, ConcurrentCallersShareOneProbe) {
  Listener up;
  auto kit = kitWith({up.addr()});
  // The first thread to get the lock probes, and the other seven read its answer.
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&] { EXPECT_TRUE(online(*kit)); });
  for (auto& t : ts)
    t.join();
  EXPECT_EQ(up.accepted(), 1);
}

TEST(Online, ForceOfflineNeverConnects) {
  Listener up;
  setenv("STASHD_OFFLINE", "1", 1);
  auto kit = kitWith({up.addr()});
  // newKit has already read the variable, so clearing it now leaves this kit offline.
  unsetenv("STASHD_OFFLINE");
  EXPECT_TRUE(kit->forceOffline);
  EXPECT_FALSE(online(*kit));
  EXPECT_EQ(up.accepted(), 0);
  // Nothing but the exact text "1" switches offline mode on, not even "01".
  for (const char* v : {"true", "yes", "01", ""}) {
    setenv("STASHD_OFFLINE", v, 1);
    EXPECT_FALSE(newKit("/x")->forceOffline) << v;
  }
  unsetenv("STASHD_OFFLINE");
}

}  // namespace
}  // namespace stash
