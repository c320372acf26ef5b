#include "children/child.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "core/base/fs.h"
#include "core/base/httpc.h"
#include "core/base/log.h"
#include "core/base/process.h"
#include "core/base/strf.h"
#include "core/base/timefmt.h"

namespace stash {

namespace {

using Clock = std::chrono::steady_clock;

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty())
      out += ' ';
    out += s;
  }
  return out;
}

// Opens the log for appending (creating it and its folder), or -1. The
// descriptor is close-on-exec: only the child it is handed to keeps it.
int openLog(const std::string& path) {
  if (path.empty())
    return -1;
  if (!fsx::mkdirAll(fsx::dirName(path)))
    return -1;
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::shared_ptr<child> child::stub(std::string name, std::string err) {
  auto c = std::make_shared<child>();
  c->name = std::move(name);
  c->lastErr_ = std::move(err);
  return c;
}

void child::say(const std::string& line) const {
  if (log) {
    log(line);
  } else {
    logLine(line);
  }
}

void child::start() {
  {
    std::lock_guard lock(mu_);
    done_ = false;
    stopping_ = false;
    gaveUp_ = false;
  }
  // The thread owns a reference, so a supervisor replaced in Kit lives on
  // until its loop has ended.
  std::thread([self = shared_from_this()] { self->loop(); }).detach();
}

bool child::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // A stop ends the pause early: nothing is started after it anyway.
  cv_.wait_for(lock, d, [this] { return stopping_; });
  return stopping_;
}

std::optional<int> child::spawnLocked() {
  std::vector<std::string> argv = args;
  if (useCPU_)
    argv.insert(argv.end(), cpuArgs.begin(), cpuArgs.end());
  int logFd = openLog(logPath);
  if (logFd >= 0) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    writeAll(logFd, strf("\n--- %s start %s %s\n", formatRFC3339(now, false).c_str(), bin.c_str(),
                         joined(argv).c_str()));
  }
  proc::SpawnOptions o;
  // Absolute, because the program is looked up after the move to dir.
  o.argv.push_back(fsx::absolutePath(bin));
  o.argv.insert(o.argv.end(), argv.begin(), argv.end());
  o.cwd = dir;
  if (logFd >= 0) {
    o.stdoutFd = logFd;
    o.stderrFd = logFd;
  } else {
    o.stdoutPath = o.stderrPath = "/dev/null";
  }
  auto pid = proc::spawn(o);
  if (logFd >= 0)
    ::close(logFd);  // the program holds its own copy
  if (!pid) {
    lastErr_ = pid.error().message;
    return std::nullopt;
  }
  pid_ = *pid;
  running_ = true;
  isReady_ = false;
  started_ = Clock::now();
  return *pid;
}

child::runEnd child::watchUntilExit(int pid) {
  std::stop_source healthStop;
  std::thread health([this, pid, t = healthStop.get_token()] { watchHealth(pid, t); });
  const proc::ExitStatus exit = proc::waitExit(pid);
  runEnd end{exit.text(), false, false};
  {
    std::lock_guard lock(mu_);
    running_ = false;
    isReady_ = false;
    end.quick = Clock::now() - started_ < timing.quickExit;
    if (!exit.ok())
      lastErr_ = strf("exited: %s (see %s)", exit.text().c_str(), logPath.c_str());
    end.stopping = stopping_;
    cv_.notify_all();
  }
  // Reaped only now: until running was cleared under the lock, stop() may
  // still have signalled this pid, and it must not have passed to another.
  proc::wait(pid);
  healthStop.request_stop();
  health.join();
  return end;
}

bool child::countCrash(bool quick) {
  std::unique_lock lock(mu_);
  restarts_++;
  if (!cpuArgs.empty() && !useCPU_ && quick) {
    useCPU_ = true;
    lock.unlock();
    say(strf("%s: keeps failing at startup; retrying on the CPU only (%s)", name.c_str(),
             joined(cpuArgs).c_str()));
    lock.lock();
  }
  return quick && restarts_ > timing.giveUpAbove;
}

void child::loop() {
  auto endLoop = [this](bool gaveUp) {
    std::lock_guard lock(mu_);
    gaveUp_ = gaveUp;
    done_ = true;
    cv_.notify_all();
  };
  auto nextPause = timing.firstPause;
  for (;;) {
    std::unique_lock lock(mu_);
    if (stopping_) {
      lock.unlock();
      endLoop(false);
      return;
    }
    const std::optional<int> pid = spawnLocked();
    const std::string err = lastErr_;
    lock.unlock();
    if (!pid) {
      say(strf("%s: start failed: %s", name.c_str(), err.c_str()));
      endLoop(false);
      return;
    }
    say(strf("%s: started pid %d", name.c_str(), *pid));

    const runEnd end = watchUntilExit(*pid);
    if (end.stopping) {
      endLoop(false);
      return;
    }
    say(strf("%s: exited (%s); restarting", name.c_str(), end.exit.c_str()));
    if (countCrash(end.quick)) {
      say(strf("%s: giving up after repeated crashes; see %s", name.c_str(), logPath.c_str()));
      endLoop(true);
      return;
    }
    if (!end.quick)
      nextPause = timing.firstPause;
    if (onPause)
      onPause(nextPause);
    pause(nextPause);
    if (nextPause < timing.pauseCap)
      nextPause *= 2;
  }
}

void child::watchHealth(int pid, std::stop_token stop) {
  auto http = client ? client : std::make_shared<httpc::Client>();
  auto gone = [&] { return !running_ || pid_ != pid; };
  for (int round = 0; round < timing.healthRounds; round++) {
    {
      std::lock_guard lock(mu_);
      if (gone())
        return;
    }
    httpc::Request req;
    req.url = health;
    req.deadline = httpc::Clock::now() + timing.healthTimeout;
    req.stop = stop;
    req.followRedirects = false;
    auto resp = http->open(req);
    if (resp && (*resp)->status == 200) {
      {
        std::lock_guard lock(mu_);
        if (gone())
          return;
        isReady_ = true;
        lastErr_.clear();
        cv_.notify_all();
      }
      say(strf("%s: ready", name.c_str()));
      return;
    }
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, timing.healthEvery, gone))
      return;
  }
}

void child::stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  if (pid_ == 0 || !running_)
    return;
  // Signals are sent under the lock while running is set, so the pid is
  // still ours (the loop reaps only after clearing running).
  proc::signal(pid_, SIGINT);
  if (cv_.wait_for(lock, timing.stopGrace, [this] { return done_; }))
    return;
  if (running_)
    proc::signal(pid_, SIGKILL);
  cv_.wait(lock, [this] { return done_; });
}

json::Json child::info() const {
  std::lock_guard lock(mu_);
  json::Json j = json::Json::object();
  j["bin"] = bin;
  if (useCPU_)
    j["cpu_fallback"] = true;
  if (!lastErr_.empty())
    j["error"] = lastErr_;
  if (pid_ != 0 && running_)
    j["pid"] = pid_;
  j["ready"] = isReady_;
  j["restarts"] = restarts_;
  j["running"] = running_;
  return j;
}

bool child::ready() const {
  std::lock_guard lock(mu_);
  return isReady_;
}

bool child::gaveUp() const {
  std::lock_guard lock(mu_);
  return gaveUp_;
}

bool child::ended() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool child::waitEnded(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return done_; });
}

bool child::waitReady(Clock::time_point deadline, std::stop_token stop) const {
  // Constructed before the lock is taken: a stop that already fired runs the
  // callback at once, and it takes the lock.
  std::stop_callback wake(stop, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return isReady_ || done_ || stop.stop_requested(); });
  return isReady_;
}

}  // namespace stash
