/*
 * Turns fixture folders into ZIM files and runs a real kiwix-serve process on them. A test takes
 * entries from fixtureBooks, writes them into a directory with buildBook, then hands the file
 * paths to KiwixServe. Its constructor blocks until the server answers, exits or runs out of time;
 * its destructor stops the process.
 */
#include "library/testdata/zim_books.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/base/process.h"
#include "core/base/strf.h"
#include "core/testkit/testkit.h"
#include "tests/zim_fixture.h"

namespace stash::libtest {

const std::vector<FixtureBook>& fixtureBooks() {
  static const std::vector<FixtureBook> books = {
      {"lib-en", "field-guide.zim", "Field Guide Test", "lib_en", "eng", true},
      {"lib-fr", "guide-fr.zim", "Guide de terrain", "lib_fr", "fra", true},
      {"lib-plain", "knots.zim", "Knots Without Index", "lib_plain", "eng", false},
  };
  return books;
}

std::string fixtureDir(const std::string& fixture) {
  return testkit::zimFixtureDir(fixture);
}

Status buildBook(const FixtureBook& fixture, const std::string& dir) {
  testkit::ZimBook book;
  book.title = fixture.title;
  book.description = fixture.title + " (test book)";
  book.language = fixture.language;
  book.name = fixture.name;
  book.fullText = fixture.ftIndex;
  std::string err = testkit::buildZim(fixtureDir(fixture.fixture), dir + "/" + fixture.file, book);
  if (!err.empty())
    return fail(ErrorKind::other, fixture.fixture + ": " + err);
  return {};
}

KiwixServe::KiwixServe(int port, std::vector<std::string> zims) : port_(port) {
  proc::SpawnOptions o;
  o.argv = {"kiwix-serve",       "--port", std::to_string(port), "--address", "127.0.0.1",
            "--urlRootLocation", "/kiwix"};
  for (auto& z : zims)
    o.argv.push_back(z);
  o.stdoutPath = "/dev/null";
  o.stderrPath = "/dev/null";
  auto pid = proc::spawn(o);
  if (!pid)
    return;
  // If the 15 seconds pass without a 200, pid_ stays set while ready_ stays false, so the
  // destructor still ends the process.
  pid_ = *pid;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < end) {
    auto resp = testkit::httpRequest(port, "GET", "/kiwix/catalog/v2/root.xml");
    if (resp && resp->status == 200) {
      ready_ = true;
      return;
    }
    // A zero wait just polls for an early exit. A reaped pid may be reused, so pid_ returns to -1
    // and the destructor signals nothing.
    if (proc::wait(pid_, std::chrono::milliseconds(0)).has_value()) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

KiwixServe::~KiwixServe() {
  if (pid_ <= 0)
    return;
  proc::signal(pid_, SIGINT);
  // After SIGKILL the wait has no time limit, so the child is reaped and leaves no zombie.
  if (!proc::wait(pid_, std::chrono::seconds(5))) {
    proc::signal(pid_, SIGKILL);
    proc::wait(pid_);
  }
}

std::string KiwixServe::base() const {
  return strf("http://127.0.0.1:%d/kiwix", port_);
}

}  // namespace stash::libtest
