/*
 * Starts child processes with posix_spawn and collects how they ended. spawn resolves the program
 * through lookPath, describes the child's descriptors, signals and environment, and returns a pid
 * that the caller has to reap with wait. A caller that may still signal the child can call
 * waitExit first, which reports the end but keeps the pid reserved, and then wait.
 */
#include "core/base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <thread>

#include "core/base/strf.h"

extern char** environ;

namespace stash::proc {

Result<int> spawn(const SpawnOptions& o) {
  if (o.argv.empty())
    return fail(ErrorKind::badInput, "spawn: no program");
  std::string prog = o.argv[0];
  if (prog.find('/') == std::string::npos) {
    std::string found = lookPath(prog);
    if (found.empty())
      return fail(ErrorKind::notFound,
                  strf("exec: %s: executable file not found in $PATH", quote(prog).c_str()));
    prog = found;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The signal mask and ignored signals would otherwise pass through exec, and a child could start
  // with a signal blocked or ignored because we had it so.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.newGroup)
    flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (o.newGroup)
    posix_spawnattr_setpgroup(&attr, 0);

  // The child carries out file actions in the order they are added. Handed-over descriptors are
  // therefore copied to 0, 1 and 2 before everything from 3 up is closed, and relative output
  // paths are opened before the change to cwd, so they count from our directory.
  if (o.stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, o.stdinFd, 0);
  } else if (o.stdinNull) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (o.stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, o.stdoutFd, 1);
  } else if (!o.stdoutPath.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, o.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
  }
  if (o.stderrFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, o.stderrFd, 2);
  } else if (!o.stderrPath.empty()) {
    // With one path for both streams, stderr shares the file already opened as 1. This holds only
    // if that file was really opened, hence the test that no stdoutFd took its place.
    if (o.stderrPath == o.stdoutPath && o.stdoutFd < 0) {
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, o.stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0644);
    }
  }
  if (!o.cwd.empty())
    posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  // Our sockets and files are not the child's business: a child that kept the
  // daemon's listener open would hold its port after the daemon ended.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  std::vector<std::string> envStore;
  // Our own entry is left out when o.env has the same name, compared up to the "=", so the child
  // does not see two values for it.
  for (char** e = environ; e && *e; e++) {
    std::string_view kv(*e);
    auto name = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& x : o.env) {
      if (std::string_view(x).substr(0, x.find('=')) == name)
        replaced = true;
    }
    if (!replaced)
      envStore.emplace_back(kv);
  }
  for (const auto& x : o.env)
    envStore.push_back(x);
  // The pointers are taken only once envStore is complete; a later push_back could move the
  // strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& s : envStore)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = o.argv;
  std::vector<char*> argv;
  for (auto& s : args)
    argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno, so rc is what goes into the
  // error.
  if (rc != 0)
    return std::unexpected(sysError("fork/exec " + prog, rc));
  return static_cast<int>(pid);
}

std::optional<int> wait(int pid, std::optional<std::chrono::milliseconds> timeout) {
  auto decode = [](int st) {
    if (WIFEXITED(st))
      return WEXITSTATUS(st);
    // Follows the shell's convention: a child killed by signal 9 gives 137.
    if (WIFSIGNALED(st))
      return 128 + WTERMSIG(st);
    return -1;
  };
  int st = 0;
  if (!timeout) {
    while (waitpid(pid, &st, 0) < 0) {
      if (errno != EINTR)
        return -1;
    }
    return decode(st);
  }
  auto end = std::chrono::steady_clock::now() + *timeout;
  // waitpid has no timeout of its own, so this polls every 5 ms. The child is checked before the
  // clock, so even a timeout of zero collects one that has already ended.
  for (;;) {
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid)
      return decode(st);
    if (r < 0 && errno != EINTR)
      return -1;
    if (std::chrono::steady_clock::now() >= end)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ExitStatus::text() const {
  if (signal != 0) {
    // The system's text starts with a capital, as in "Killed"; lowering it gives "signal: killed".
    std::string name = strsignal(signal);
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  if (code != 0)
    return strf("exit status %d", code);
  return "<nil>";
}

ExitStatus waitExit(int pid) {
  siginfo_t info{};
  for (;;) {
    // WNOWAIT leaves the child as a zombie, which is what keeps its pid from being reused until
    // wait is called.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0)
      break;
    if (errno != EINTR)
      return ExitStatus{-1, 0};
  }
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
  }
  return st;
}

bool signal(int pid, int sig) {
  // kill treats 0 and negative pids as process groups or as every process we may signal, so those
  // never reach it.
  return pid > 0 && ::kill(pid, sig) == 0;
}

std::string lookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos)
    return executable(name) ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH element, as in "/bin::/usr/bin", stands for the current directory.
    if (dir.empty())
      dir = ".";
    std::string cand = dir + "/" + name;
    if (executable(cand))
      return cand;
    if (colon == std::string_view::npos)
      break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

}  // namespace stash::proc
