#pragma once
// Starting and waiting for other programs, never through a shell.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace stash::proc {

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program (a path, or a name looked up on PATH)
  std::string cwd;                // empty: inherit
  // Extra environment entries "NAME=value", added to (and replacing) ours.
  std::vector<std::string> env;
  // Files that take standard output and error, opened for appending; empty
  // inherits ours. stdinNull gives the child /dev/null as standard input.
  std::string stdoutPath, stderrPath;
  bool stdinNull = true;
  // Fds to hand over as the child's stdin/stdout/stderr (-1: as above).
  // Every other descriptor of ours is closed in the child.
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
  // Start the child in a new process group, so a terminal's ^C reaches only us.
  bool newGroup = false;
};

// Starts the program; the child's signal mask and dispositions are reset.
Result<int> spawn(const SpawnOptions& opts);

// Waits for the child; returns its exit status (128+signal when killed).
// With a timeout, nullopt when it is still running then.
std::optional<int> wait(int pid, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// How a child ended.
struct ExitStatus {
  int code = 0;    // exit status when it exited
  int signal = 0;  // the signal that killed it, else 0
  bool ok() const { return code == 0 && signal == 0; }
  // "exit status 1", "signal: killed", "<nil>" for a clean exit.
  std::string text() const;
};

// Blocks until the child has ended and tells how, leaving it unreaped: until
// wait() reaps it, its pid cannot pass to another process, so a signal sent in
// between reaches nobody else.
ExitStatus waitExit(int pid);

// Sends a signal; false when the process is gone.
bool signal(int pid, int sig);

// The executable's full path when name is found on PATH (or is a path to an
// executable file), else empty.
std::string lookPath(const std::string& name);

}  // namespace stash::proc
