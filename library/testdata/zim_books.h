#pragma once
// The library's ZIM books for tests (built from tests/fixtures/zim/ by the
// shared fixture builder), and the real kiwix-serve run on them.

#include <string>
#include <vector>

#include "core/base/error.h"

namespace stash::libtest {

struct FixtureBook {
  std::string fixture;  // folder name under tests/fixtures/zim/
  std::string file;     // file name in library/; kiwix-serve 3.3.0 names the book after it
  std::string title;
  std::string name;
  std::string language = "eng";
  bool ftIndex = true;
};

// The three books of the library tests: "lib-en" (English, with a document
// collection), "lib-fr" (French, non-ASCII entry names), "lib-plain" (no
// full-text index).
const std::vector<FixtureBook>& fixtureBooks();

// The fixture's source folder.
std::string fixtureDir(const std::string& fixture);

// Builds the book into dir/<fixture.file>.
Status buildBook(const FixtureBook& fixture, const std::string& dir);

// kiwix-serve on 127.0.0.1:port with the daemon's arguments; stopped when the
// object goes.
class KiwixServe {
 public:
  KiwixServe(int port, std::vector<std::string> zims);
  ~KiwixServe();
  KiwixServe(const KiwixServe&) = delete;
  KiwixServe& operator=(const KiwixServe&) = delete;
  // Polls /kiwix/catalog/v2/root.xml until it answers 200.
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string base() const;  // "http://127.0.0.1:<port>/kiwix"

 private:
  int port_;
  int pid_ = -1;
  bool ready_ = false;
};

}  // namespace stash::libtest
