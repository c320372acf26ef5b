#pragma once
// The client of the ZIM library server (kiwix-serve on 127.0.0.1:8724 under
// "/kiwix"): its catalogue of books, full-text search and title suggestions
// in one book, and the index of "nautilus" document collections. Everything
// here degrades quietly: a server that is down, slow or answers garbage gives
// empty lists, and the unified search simply has fewer sources.
//
// Two URL layouts are spoken. Current servers serve entries under
// "/content/<book>/"; kiwix-serve 3.3.0 serves them under "/<book>/" with a
// toolbar injected into HTML, and untouched under "/raw/<book>/content/".
// Each book's location is learned from its catalogue link, never assumed.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"
#include "core/base/httpc.h"
#include "core/base/json.h"
#include "core/kit.h"

namespace stash {

// One hit of the unified search; every key is always written.
struct SearchResult {
  std::string title;
  std::string zim;      // the book's id, or "files" for the owner's documents
  std::string path;     // entry path in the book (not percent-encoded), or path under the root
  std::string snippet;  // short plain text; may be empty
  std::string url;      // opens the hit through the daemon: "/kiwix/..." or "/files/..."
  std::string kind;     // "article", "document", "file" or "answer"
  std::string source;   // the book's title, or the owner file's folder
  double score = 0;
  static constexpr auto members = std::tuple{json::member("title", &SearchResult::title),
                                             json::member("zim", &SearchResult::zim),
                                             json::member("path", &SearchResult::path),
                                             json::member("snippet", &SearchResult::snippet),
                                             json::member("url", &SearchResult::url),
                                             json::member("kind", &SearchResult::kind),
                                             json::member("source", &SearchResult::source),
                                             json::member("score", &SearchResult::score)};
};

// One book of the server's catalogue.
struct kiwixBook {
  std::string id;     // the book's name in entry URLs
  std::string name;   // the catalogue's name
  std::string title;  // the catalogue's title
  bool ftIndex = true;
  // Where the book's entries live: contentPath is the browser's location on
  // the daemon ("/kiwix/content/<id>" or, on 3.3.0, "/kiwix/<id>"); readPath
  // is where the client reads entries untouched, below the server's root
  // ("/content/<id>" or "/raw/<id>/content"). Neither ends in "/".
  std::string contentPath;
  std::string readPath;
};

struct nautDoc {
  std::string title, desc, author, file;  // file: name inside the collection's "files/"
};

// The parsed index of one book; never changed once cached.
struct nautCatalog {
  std::vector<nautDoc> docs;  // index order
  bool ok = false;            // a collection with at least one document
};

// The owner-document text cache (see documents.h).
struct fileText;
struct FileTextCache {
  // Guards m only; files are read and converted outside it. Searches look up
  // thousands of files from several threads at once, so look-ups share it.
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const fileText>> m;
};

inline constexpr const char* kKiwixBase = "http://127.0.0.1:8724/kiwix";
inline constexpr std::chrono::seconds kKiwixTimeout{20};
inline constexpr std::chrono::seconds kBooksLife{60};
// How long a library server that refused the connection is taken as down, so
// that searches meanwhile do not each try to connect again (a connect can
// cost milliseconds where many closed connections to the port linger).
inline constexpr std::chrono::seconds kDownLife{1};
inline constexpr size_t kNautilusLimit = 16 * 1024 * 1024;

// Kit::naut: the library catalogue cache and the library's other state.
struct Catalogue {
  std::mutex mu;  // guards m, books, booksAt and downAt; never held on the network
  std::map<std::string, std::shared_ptr<const nautCatalog>> m;
  std::vector<kiwixBook> books;
  std::chrono::steady_clock::time_point booksAt{};
  std::chrono::steady_clock::time_point downAt{};  // when it last refused the catalogue's request

  // Empties m and books and forgets a refusal: called whenever the
  // library server (re)starts.
  void reset();

  FileTextCache texts;

  // The server and the bound on each exchange; tests point them elsewhere.
  std::string base = kKiwixBase;
  std::chrono::milliseconds timeout = kKiwixTimeout;
};

// Creates kit.naut and empties it each time the library server starts.
void setupLibrary(Kit& kit);

// One GET to the library server: base + pathQuery (already escaped), bounded
// by 20 seconds for the whole exchange including the body, and by stop. The
// bound lives as long as the returned response. Transport errors only; the
// status is the caller's to judge.
Result<std::unique_ptr<httpc::Response>> kiwixGet(Kit& kit, std::stop_token stop,
                                                  std::string_view pathQuery);

// The catalogue's books, cached for 60 seconds while non-empty. Empty (and
// nothing cached) when the server cannot be reached or answers garbage.
std::vector<kiwixBook> kiwixBooks(Kit& kit, std::stop_token stop);
// The same, but telling a transport failure apart from an empty library.
Result<std::vector<kiwixBook>> fetchBooks(Kit& kit, std::stop_token stop);
// The books of an OPDS feed (the body of "/catalog/v2/entries"); error when
// it does not decode.
Result<std::vector<kiwixBook>> parseBookFeed(std::string_view xml);

// Full-text hits in one book, best first, scored 1 / (1 + 0.15 i).
std::vector<SearchResult> kiwixFullText(Kit& kit, std::stop_token stop, std::string_view pattern,
                                        int pageLength, const kiwixBook& book);
// Title suggestions in one book, scored 0.8 / (1 + 0.2 j).
std::vector<SearchResult> kiwixSuggest(Kit& kit, std::stop_token stop, std::string_view term,
                                       int count, const kiwixBook& book);
// The book's collection index, cached (positive or negative) until reset;
// an empty uncached catalogue when the server cannot be reached.
std::shared_ptr<const nautCatalog> nautilus(Kit& kit, std::stop_token stop, const kiwixBook& book);

// The documents of a collection index script, in script order.
std::vector<nautDoc> parseNautilus(std::string_view script);
// A quoted literal of the index script without its quotes and escapes.
std::string pyUnquote(std::string_view literal);

// Percent-encodes a slash-separated path segment by segment.
std::string escapePath(std::string_view path);
// escapePath, with "." and ".." segments written as "%2E" escapes so that no
// client or server on the way resolves them against the path.
std::string escapePathStrict(std::string_view path);
// One path segment: "/" is escaped too ("%2F"), and "." or ".." are written
// as "%2E" escapes.
std::string escapeSegment(std::string_view segment);
// "a=1&b=2" from pairs given in key order: space as "+", other reserved
// bytes as %XX.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& pairs);
// Percent-decoding of a path segment ("+" stays); false on a bad escape.
bool pathUnescape(std::string_view in, std::string& out);

// The URL on the daemon that opens an entry of the book (path unescaped).
std::string entryURL(const kiwixBook& book, std::string_view path);

}  // namespace stash
