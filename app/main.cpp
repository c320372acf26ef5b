// stashd: the daemon of an offline field kit.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "app/field_tools.h"
#include "app/routes.h"
#include "children/servers.h"
#include "core/base/httpc.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/cli.h"
#include "core/kit.h"
#include "core/manifest.h"
#include "core/server.h"
#include "core/status.h"
#include "fetch/fetcher.h"
#include "fetch/handle_fetch.h"
#include "fetch/progress.h"
#include "library/zim_client.h"
#include "maps/extract.h"
#include "maps/map_list.h"
#include "maps/setup.h"
#include "mcp/stdio_transport.h"
#include "mcp/tools.h"
#include "sync/hub_sync.h"
#include "sync/sync_state.h"

namespace stash {
namespace {

[[noreturn]] void fatal(const std::string& message) {
  logLine(message);
  std::exit(1);
}

// The first SIGINT or SIGTERM cancels the mode; later ones are absorbed while
// it winds down. The signals are blocked in every thread and taken here.
class SignalCanceller {
 public:
  SignalCanceller() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The detached thread outlives this object, so it holds its own copy of
    // the stop source: a signal during or after the return from run() must
    // not touch freed state.
    thread_ = std::thread([source = source_, set] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
          continue;
        source.request_stop();
      }
    });
    thread_.detach();
  }
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::thread thread_;
};

// A Kit with every subsystem's state and seams in place.
std::unique_ptr<Kit> makeKit(const std::string& root) {
  auto kit = newKit(root);
  setupChildren(*kit);
  setupLibrary(*kit);
  setupFetcher(*kit);
  setupMaps(*kit);
  mcpProviders().listMaps = [](Kit& k) -> Result<json::Json> { return mapsJSON(listMaps(k)); };
  setupSync(*kit);
  connectFieldData(*kit);
  return kit;
}

void printJSON(const json::Json& j) {
  std::string out = json::dumpIndented(j);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  CommandLine cl = parseCommandLine(args);
  if (cl.exitStatus) {
    if (!cl.error.empty())
      std::fprintf(stderr, "%s\n", cl.error.c_str());
    usage();
    return *cl.exitStatus;
  }
  const std::string& cmd = cl.command;
  if (cmd == "version") {
    std::printf("stashd %s %s\n", kVersion, kPlatform);
    return 0;
  }
  if (cmd == "help") {
    usage();
    return 0;
  }
  if (cmd != "serve" && cmd != "fetch" && cmd != "status" && cmd != "sync" && cmd != "mcp") {
    usage();
    return 2;
  }

  std::string root = findRoot(cl.flags.root);
  SignalCanceller signals;
  std::stop_token stop = signals.token();

  if (cmd == "status") {
    auto kit = makeKit(root);
    printJSON(status(*kit));
    return 0;
  }
  if (cmd == "serve") {
    auto kit = makeKit(root);
    kit->port = cl.flags.port;
    http::Router table = routes(*kit);
    auto st = serve(*kit, stop, cl.flags.lan, !cl.flags.noChildren, cl.flags.open,
                    [&table](http::Request& r, http::ResponseWriter& w) { table(r, w); });
    if (!st)
      fatal(st.error().message);
    return 0;
  }
  if (cmd == "fetch") {
    auto m = loadManifest(root);
    if (!m)
      fatal("load kit.json in " + root + ": " + m.error().message);
    std::optional<std::set<std::string>> platforms;
    if (!cl.flags.allPlatforms)
      platforms = std::set<std::string>{kPlatform};
    Fetcher fetcher(root, std::make_shared<httpc::Client>(), std::move(platforms));
    auto kit = newKit(root);
    keepSettingsFloor(fetcher, *kit);
    installExtract(fetcher);
    std::stop_source printerStop;
    std::thread printer([&] { printProgress(fetcher, printerStop.get_token()); });
    Status st = fetcher.Run(stop, *m);
    printerStop.request_stop();
    printer.join();
    printFinal(fetcher);
    if (!st)
      fatal("fetch finished with errors: " + st.error().message);
    return 0;
  }
  if (cmd == "sync") {
    auto kit = makeKit(root);
    syncOutcome got = syncNow(*kit, stop, true);
    printJSON(json::encode(got.report));
    if (!got.status)
      fatal("sync: " + got.status.error().message);
    return 0;
  }
  // mcp: standard output carries protocol lines only; logs go to standard error.
  auto kit = makeKit(root);
  kit->port = cl.flags.port;
  kit->offlineChildren = !cl.flags.noChildren;
  auto st = serveMCPStdio(*kit, stop, STDIN_FILENO, STDOUT_FILENO);
  if (!st)
    fatal(st.error().message);
  return 0;
}

}  // namespace
}  // namespace stash

int main(int argc, char** argv) {
  // Writes to a closed socket must fail with an error, not end the process.
  signal(SIGPIPE, SIG_IGN);
  return stash::run(argc, argv);
}
