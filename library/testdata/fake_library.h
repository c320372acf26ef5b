#pragma once
// A fake library server on a free loopback port that answers the requests the
// daemon sends exactly in the layout of current kiwix-serve releases:
// entries under "/kiwix/content/<book>/", catalogue links and search-hit
// links of that form, descriptions with escaped markup. It can also answer
// garbage or answer late, and records every request it sees.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace stash::libtest {

struct FakeEntry {
  std::string contentType;
  std::string body;
};

struct FakeBook {
  FakeBook(std::string id_, std::string name_, std::string title_)
      : id(std::move(id_)), name(std::move(name_)), title(std::move(title_)) {}
  std::string id;    // the name in content URLs
  std::string name;  // the catalogue's name
  std::string title;
  std::string tags = "_ftindex:yes;_pictures:yes";
  bool htmlLink = true;  // false: the entry has only image and acquisition links
  std::map<std::string, FakeEntry> entries;  // by entry path ("files/x.pdf", "database.js")

  // An HTML entry with a title and body paragraphs.
  FakeBook& page(const std::string& path, const std::string& title, const std::string& body);
};

class FakeLibrary {
 public:
  explicit FakeLibrary(std::vector<FakeBook> books);
  ~FakeLibrary();
  FakeLibrary(const FakeLibrary&) = delete;
  FakeLibrary& operator=(const FakeLibrary&) = delete;

  int port() const;
  std::string base() const;  // "http://127.0.0.1:<port>/kiwix"

  std::atomic<bool> garbage{false};  // every answer: 200 with text that is neither XML nor JSON
  std::atomic<int> delayMs{0};       // wait this long before answering (until shutdown)

  // Targets ("/kiwix/search?content=..."), in order of arrival.
  std::vector<std::string> seen() const;
  int count(const std::string& prefix) const;
  void clearSeen();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace stash::libtest
