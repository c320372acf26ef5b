/*
 * Stands in for the library server in tests, answering catalogue, search, suggestion and content
 * requests from books held in memory. Every request enters through Impl::handle, which first
 * records its target, then applies the delay and garbage settings, and only then routes by path.
 * The books don't change after construction, so they are read without a lock; the mutex guards the
 * list of seen targets, which tests query while the server runs.
 */
#include "library/testdata/fake_library.h"

#include <condition_variable>

#include "core/base/http_testing.h"
#include "core/base/markup.h"
#include "core/base/strf.h"
#include "core/base/tasks.h"
#include "core/respond.h"
#include "library/html_text.h"
#include "library/unicode_text.h"
#include "library/zim_client.h"

namespace stash::libtest {

namespace {

std::string titleOf(const FakeEntry& e) {
  // Read back from the stored HTML, so entries need no separate title field.
  return htmlToText(e.body).title;
}

std::vector<std::string> words(const std::string& pattern) {
  std::vector<std::string> out;
  // The fields view the lowered text, which must outlive the loop.
  const std::string lowered = lowerUnicode(pattern);
  // Splits at white space only, so punctuation stays part of a word.
  for (auto f : splitFields(lowered))
    out.emplace_back(f);
  return out;
}

}  // namespace

FakeBook& FakeBook::page(const std::string& path, const std::string& title,
                         const std::string& body) {
  // Title and body go into the page unescaped, so they are taken as HTML. A second page at the
  // same path replaces the first, and returning the book allows calls to be chained.
  entries[path] = {"text/html; charset=utf-8", "<!doctype html><html><head><title>" + title +
                                                   "</title></head><body><h1>" + title + "</h1>" +
                                                   body + "</body></html>"};
  return *this;
}

struct FakeLibrary::Impl {
  std::vector<FakeBook> books;
  // Gives the handler access to the delayMs and garbage settings, which live in the outer object.
  FakeLibrary* owner = nullptr;
  // Guards seen, which request handlers and test code both touch.
  mutable std::mutex mu;
  std::vector<std::string> seen;
  // Declared last and so destroyed first, while the books and the list its handler uses still
  // exist.
  std::unique_ptr<http::testing::TestServer> server;

  // The pointer leads into books and is null for an unknown id.
  const FakeBook* book(const std::string& id) const {
    for (const auto& b : books) {
      if (b.id == id)
        return &b;
    }
    return nullptr;
  }

  std::string feed() const {
    std::string x =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<feed xmlns=\"http://www.w3.org/2005/Atom\" xmlns:dc=\"http://purl.org/dc/terms/\">\n"
        "  <id>fake</id><title>All entries</title>\n";
    for (const auto& b : books) {
      x += "  <entry>\n    <id>urn:uuid:" + b.id + "</id>\n    <title>" + xmlEscape(b.title) +
           "</title>\n    <name>" + xmlEscape(b.name) + "</name>\n    <tags>" + xmlEscape(b.tags) +
           "</tags>\n";
      // A book without this link is still listed, so tests can offer an entry that has no content
      // address.
      if (b.htmlLink)
        x += "    <link type=\"text/html\" href=\"/kiwix/content/" + b.id + "\" />\n";
      x += "  </entry>\n";
    }
    return x + "</feed>\n";
  }

  void search(const FakeBook& b, http::Request& r, http::ResponseWriter& w) const {
    const auto want = words(r.query("pattern"));
    long long pageLength = 25;
    parseInt(r.query("pageLength"), pageLength);
    std::string items;
    int n = 0;
    for (const auto& [path, e] : b.entries) {
      // Only HTML entries are searched, and a pattern without words finds nothing. This check also
      // makes want[0] below valid.
      if (e.contentType.find("html") == std::string::npos || want.empty())
        continue;
      const std::string text = lowerUnicode(htmlToText(e.body).text);
      bool all = true;
      // All words must occur, anywhere in the text and even inside longer words, which lets a test
      // make the joined words fail while one alone succeeds.
      for (const auto& wd : want)
        all = all && text.find(wd) != std::string::npos;
      // Hits come in path order up to the page length; there is no ranking.
      if (!all || n >= pageLength)
        continue;
      n++;
      // The tags are escaped, so an XML parser hands the reader a description containing literal
      // <b> marks around the word.
      const std::string snippet =
          "…&lt;b&gt;" + xmlEscape(want[0]) + "&lt;/b&gt; in " + xmlEscape(path) + "…";
      items += "    <item>\n      <title>" + xmlEscape(titleOf(e)) +
               "</title>\n      <link>/kiwix/content/" + b.id + "/" + escapePath(path) +
               "</link>\n      <description>" + snippet + "</description>\n    </item>\n";
    }
    http::writeText(w, 200,
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\">\n  "
                    "<channel>\n    <title>Search</title>\n" +
                        items + "  </channel>\n</rss>\n",
                    "application/rss+xml; charset=utf-8");
  }

  void suggest(const FakeBook& b, http::Request& r, http::ResponseWriter& w) const {
    const std::string term = lowerUnicode(r.query("term"));
    long long count = 10;
    parseInt(r.query("count"), count);
    json::Json list = json::Json::array();
    for (const auto& [path, e] : b.entries) {
      // The count limits the title suggestions only; the closing pattern entry comes on top.
      if (static_cast<long long>(list.size()) >= count)
        break;
      if (e.contentType.find("html") == std::string::npos)
        continue;
      const std::string title = titleOf(e);
      // The term may occur anywhere in the title, and an empty term matches each one.
      if (lowerUnicode(title).find(term) == std::string::npos)
        continue;
      list.push_back({{"value", title},
                      {"label", "&lt;b&gt;" + title + "&lt;/b&gt;"},
                      {"kind", "path"},
                      {"path", path}});
    }
    // Added even when no title matches. It has no path, so a client has to tell it apart by its
    // kind.
    list.push_back(
        {{"value", term + " "}, {"label", "containing '" + term + "'..."}, {"kind", "pattern"}});
    writeJSON(w, 200, list);
  }

  void handle(http::Request& r, http::ResponseWriter& w) {
    {
      // Released before the delay, so that a slow reply holds up neither other requests nor a test
      // reading seen.
      std::lock_guard lock(mu);
      seen.push_back(r.target);
    }
    if (int ms = owner->delayMs.load(); ms > 0) {
      // When the wait is broken off, the handler leaves without writing a reply.
      if (!sleepFor(r.stop, std::chrono::milliseconds(ms)))
        return;
    }
    if (owner->garbage) {
      // The status is 200 on purpose: a client has to notice the failure from the body, not from
      // the code.
      http::writeText(w, 200, "}}} this is <not xml or json", "text/html");
      return;
    }
    const std::string& p = r.path;
    if (p == "/kiwix/catalog/v2/root.xml") {
      http::writeText(w, 200, "<?xml version=\"1.0\"?><feed/>", "application/atom+xml");
    } else if (p == "/kiwix/catalog/v2/entries") {
      http::writeText(w, 200, feed(), "application/atom+xml;profile=opds-catalog;kind=acquisition");
    } else if (p == "/kiwix/search" || p == "/kiwix/suggest") {
      const FakeBook* b = book(r.query("content"));
      if (!b) {
        http::writeText(w, 404, "<html><body>No such book</body></html>", "text/html");
      } else if (p == "/kiwix/search") {
        search(*b, r, w);
      } else {
        suggest(*b, r, w);
      }
    } else if (p.starts_with("/kiwix/content/")) {
      // 15 is the length of "/kiwix/content/". For guide/water/boiling.html the first slash is at
      // 5, giving the book guide and the entry water/boiling.html.
      std::string_view rest = std::string_view(p).substr(15);
      size_t slash = rest.find('/');
      const FakeBook* b = book(std::string(rest.substr(0, slash)));
      auto it = b && slash != std::string_view::npos
                    ? b->entries.find(std::string(rest.substr(slash + 1)))
                    : std::map<std::string, FakeEntry>::const_iterator{};
      // The order of the tests matters: it is a bare default iterator unless both the book and the
      // slash were found, and may be compared only then.
      if (!b || slash == std::string_view::npos || it == b->entries.end()) {
        http::writeText(w, 404, "<html><body>Not found</body></html>", "text/html");
      } else {
        http::writeText(w, 200, it->second.body, it->second.contentType);
      }
    } else {
      http::notFound(w);
    }
  }
};

FakeLibrary::FakeLibrary(std::vector<FakeBook> books) : impl_(std::make_unique<Impl>()) {
  // Books and owner are in place before the server is created, since requests can arrive from then
  // on. The owner pointer also means that this object must keep its address.
  impl_->books = std::move(books);
  impl_->owner = this;
  Impl* impl = impl_.get();
  impl_->server = std::make_unique<http::testing::TestServer>(
      [impl](http::Request& r, http::ResponseWriter& w) { impl->handle(r, w); });
}

FakeLibrary::~FakeLibrary() {
  // Stopped while all members are still alive, because a running handler reads delayMs and
  // garbage.
  impl_->server->stop();
}

int FakeLibrary::port() const {
  return impl_->server->port();
}

std::string FakeLibrary::base() const {
  return strf("http://127.0.0.1:%d/kiwix", port());
}

std::vector<std::string> FakeLibrary::seen() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy made under the lock, so the caller can walk it while requests keep coming.
  return impl_->seen;
}

int FakeLibrary::count(const std::string& prefix) const {
  // Counts targets including their query strings, so a prefix has to name the parameters in the
  // order the client sends them.
  std::lock_guard lock(impl_->mu);
  int n = 0;
  for (const auto& s : impl_->seen)
    n += s.starts_with(prefix);
  return n;
}

void FakeLibrary::clearSeen() {
  std::lock_guard lock(impl_->mu);
  impl_->seen.clear();
}

}  // namespace stash::libtest
