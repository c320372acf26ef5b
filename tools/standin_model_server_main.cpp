// standin-model-server: a small stand-in for llama-server, for tests and the
// demo kit, on machines where the real one cannot be installed. It takes the
// daemon's command line, pretends to load the model file, and answers chat
// requests deterministically, saying it is a stand-in.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/fs.h"
#include "core/base/http.h"
#include "core/base/log.h"
#include "core/base/strf.h"
#include "tools/standin_options.h"
#include "tools/standin_server.h"

using namespace stash;

namespace {

// Fails as a real server would when the model cannot be read.
Status checkModel(const std::string& path) {
  if (!fsx::exists(path)) {
    return fail(ErrorKind::notFound,
                strf("failed to load model %s: no such file", quote(path).c_str()));
  }
  if (!fsx::isFile(path))
    return fail(strf("failed to load model %s: not a file", quote(path).c_str()));
  std::ifstream f(path, std::ios::binary);
  if (!f)
    return fail(strf("failed to load model %s: cannot open it", quote(path).c_str()));
  return {};
}

std::string listenAddress(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos && host.front() != '[';
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = standin::parseOptions(args);
  if (!opts) {
    logf("standin-model-server: %s", opts.error().message.c_str());
    return 2;
  }
  for (const auto& a : opts->ignored)
    logf("warning: ignoring unsupported option %s", a.c_str());
  if (auto st = checkModel(opts->model); !st) {
    logf("standin-model-server: %s", st.error().message.c_str());
    return 1;
  }
  if (opts->failUnlessCpu && !opts->cpuOnly()) {
    logf(
        "standin-model-server: no usable GPU device (started with --standin-fail-unless-cpu); "
        "run with --device none");
    return 1;
  }

  // Signals are taken by one thread with sigwait, so block them before any
  // other thread starts and inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  standin::ServeConfig cfg;
  cfg.model = opts->alias.empty() ? opts->model : opts->alias;
  cfg.ctxSize = opts->ctxSize;
  cfg.readyAt = started + std::chrono::milliseconds(opts->loadMs);
  cfg.tokenDelay = std::chrono::milliseconds(opts->tokenMs);

  http::ServerOptions so;
  so.shutdownGrace = std::chrono::milliseconds(500);
  http::Server server(standin::makeHandler(cfg), so);
  const std::string addr = listenAddress(opts->host, opts->port);
  if (auto st = server.listen(addr); !st) {
    logf("standin-model-server: %s", st.error().message.c_str());
    return 1;
  }
  logf("stand-in model server (not a real model) serving %s as %s on http://%s:%d%s",
       quote(opts->model).c_str(), quote(cfg.model).c_str(), opts->host.c_str(), server.port(),
       opts->cpuOnly() ? " (CPU only)" : "");

  std::thread onSignal([&server, sigs] {
    int sig = 0;
    sigwait(&sigs, &sig);
    logf("stand-in model server: signal %d, shutting down", sig);
    server.shutdown();
  });

  if (auto st = server.serve(); !st) {
    // The signal thread still waits; leave without it.
    logf("standin-model-server: %s", st.error().message.c_str());
    std::fflush(stderr);
    _exit(1);
  }
  // serve() returns once shutdown() began; let it finish before the server goes.
  onSignal.join();
  return 0;
}
