#pragma once
// child: the supervisor of one outside program. It starts the program with
// its output appended to a log file, polls an HTTP health address until the
// program answers 200, restarts it after an exit with growing pauses, moves a
// program that fails at once to its CPU-only arguments (once), gives up after
// repeated quick crashes, and stops it with SIGINT, then SIGKILL.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace stash {

namespace httpc {
class Client;
}

// The supervisor's clock constants. The defaults are the product's; tests
// shrink them.
struct childTiming {
  using ms = std::chrono::milliseconds;
  ms firstPause{1000};     // pause before the first restart
  ms pauseCap{30000};      // the pause doubles while it is below this
  ms quickExit{60000};     // a process that lived less than this exited quickly
  int giveUpAbove = 8;     // a quick exit with more restarts than this ends supervision
  int healthRounds = 600;  // health requests per process
  ms healthEvery{1000};    // pause between health requests
  ms healthTimeout{2000};  // limit of one health request
  ms stopGrace{5000};      // between SIGINT and SIGKILL
};

class child : public std::enable_shared_from_this<child> {
 public:
  // Set before start and not changed afterwards.
  std::string name;  // "kiwix-serve", "llama-server": used in log lines
  std::string bin;   // empty for a supervisor that is never started
  std::vector<std::string> args;
  std::string health;                // URL that answers 200 once the program is ready
  std::vector<std::string> cpuArgs;  // appended after the first quick exit; may be empty
  std::string logPath;               // receives the header lines and the program's output
  std::string dir;                   // working folder of the program
  childTiming timing;
  // Where the supervisor's own log lines go; logLine when unset.
  std::function<void(std::string_view)> log;
  // Told each pause before a restart (tests watch the back-off with it).
  std::function<void(std::chrono::milliseconds)> onPause;
  // Client for the health requests; a fresh one when unset.
  std::shared_ptr<httpc::Client> client;

  // A supervisor that is never started (no executable): it only reports err.
  static std::shared_ptr<child> stub(std::string name, std::string err);

  // Runs the supervising loop on its own thread. Called once; the loop keeps
  // the supervisor alive until it ends.
  void start();
  // Asks the loop to end and ends the process: SIGINT, then SIGKILL after the
  // stop grace. Returns at once when no process is running (a pausing loop
  // then ends by itself without starting another); otherwise when the loop
  // has ended.
  void stop();

  // {"bin", "cpu_fallback"?, "error"?, "pid"?, "ready", "restarts", "running"}
  // in name order, taken under the lock.
  json::Json info() const;
  // The current process has answered its health address with 200.
  bool ready() const;
  // The loop ended by itself after repeated quick crashes.
  bool gaveUp() const;
  // The loop has ended (or was never started).
  bool ended() const;
  // Blocks until the loop has ended; false when the time ran out first.
  bool waitEnded(std::chrono::milliseconds limit) const;
  // Blocks until the current process is ready, the loop has ended, stop
  // fires or the deadline passes; true when ready.
  bool waitReady(std::chrono::steady_clock::time_point deadline, std::stop_token stop) const;

 private:
  // How one run of the program ended.
  struct runEnd {
    std::string exit;  // its exit status as text
    bool quick;        // it lived less than timing.quickExit
    bool stopping;     // stop() was asked for
  };
  // The supervising loop: start, watch until exit, count the crash, pause.
  void loop();
  // Starts the program once (mu_ held); its pid, or none with lastErr_ set.
  std::optional<int> spawnLocked();
  // Polls the health of pid until it exits, then reaps it.
  runEnd watchUntilExit(int pid);
  // Counts a restart, switching to the CPU arguments after a quick exit;
  // true when the loop should give up.
  bool countCrash(bool quick);
  void watchHealth(int pid, std::stop_token stop);
  void say(const std::string& line) const;
  // Waits up to d; true when stop() was asked for meanwhile.
  bool pause(std::chrono::milliseconds d);

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  bool useCPU_ = false;
  int pid_ = 0;  // the current or last process; 0 before the first
  bool running_ = false;
  bool isReady_ = false;
  std::string lastErr_;
  std::chrono::steady_clock::time_point started_{};
  long long restarts_ = 0;
  bool stopping_ = false;
  bool done_ = true;  // the loop is not running
  bool gaveUp_ = false;
};

}  // namespace stash
