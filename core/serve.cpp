#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <thread>

#include "core/base/httpc.h"
#include "core/base/log.h"
#include "core/base/strf.h"
#include "core/base/tasks.h"
#include "core/manifest.h"
#include "core/respond.h"
#include "core/server.h"

namespace stash {

namespace {

// Whether a daemon already answers /api/status on the port within 2 seconds.
bool daemonAnswers(Kit& kit) {
  httpc::Request req;
  req.url = strf("http://127.0.0.1:%d/api/status", kit.port);
  req.deadline = httpc::Clock::now() + std::chrono::seconds(2);
  auto resp = kit.httpc->fetch(req, 1 << 20);
  return resp && resp->status == 200;
}

// Connections served at once: a quarter of the descriptors the process may
// open (each may hold a socket, an upstream connection and a file), so
// accepting never runs out of them. At most 4,096, one thread each: with
// 8,192 descriptors that is 2,048, room for a thousand keep-alive clients
// beside open event streams.
size_t connectionCap() {
  rlimit lim{};
  rlim_t files = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    files = lim.rlim_cur;
  return std::clamp<size_t>(static_cast<size_t>(files / 4), 16, 4096);
}

}  // namespace

Status serve(Kit& kit, std::stop_token stop, bool lan, bool startChildren, bool open,
             http::Handler routes) {
  const std::string addr = strf("%s:%d", lan ? "0.0.0.0" : "127.0.0.1", kit.port);
  const std::string home = strf("http://127.0.0.1:%d/", kit.port);

  http::ServerOptions opts;
  opts.maxConnections = connectionCap();
  http::Server server(guard(logRequests(std::move(routes)), lan), opts);
  if (auto st = server.listen(addr); !st) {
    if (daemonAnswers(kit)) {
      logf("stashd is already running on port %d", kit.port);
      if (open)
        openURL(home);
      return {};
    }
    return st;
  }

  if (startChildren && kit.hooks.startChildren)
    kit.hooks.startChildren(stop);

  std::jthread smartSync;
  if (kit.hooks.smartSyncLoop) {
    smartSync = std::jthread([&kit, stop](std::stop_token own) {
      // Ends with the daemon's context or when the thread is joined.
      std::stop_source both;
      std::stop_callback a(stop, [&] { both.request_stop(); });
      std::stop_callback b(own, [&] { both.request_stop(); });
      kit.hooks.smartSyncLoop(both.get_token());
    });
  }

  logf("stashd %s serving %s on %s (root %s)", kVersion, loadManifestOrEmpty(kit).name.c_str(),
       home.c_str(), kit.root.c_str());
  if (lan) {
    for (const auto& ip : lanIPs())
      logf("  on your network: http://%s:%d/", ip.c_str(), kit.port);
  }

  std::jthread opener;
  if (open) {
    opener = std::jthread([home](std::stop_token t) {
      if (sleepFor(t, std::chrono::milliseconds(400)))
        openURL(home);
    });
  }

  // The serving task reports through a one-slot queue; the signal wakes us too.
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Status> served;
  std::thread serving([&] {
    Status st = server.serve();
    std::lock_guard lock(mu);
    served = std::move(st);
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [&] { return served.has_value(); });
  }

  bool failed = false;
  Status result;
  {
    std::lock_guard lock(mu);
    if (served && !*served) {
      failed = true;
      result = *served;
    }
  }
  if (failed) {
    serving.join();
    if (kit.hooks.stopChildren)
      kit.hooks.stopChildren();
    return result;
  }
  logLine("shutting down");
  server.shutdown();
  serving.join();
  if (kit.hooks.stopChildren)
    kit.hooks.stopChildren();
  return {};
}

}  // namespace stash
