/*
 * Turns a book id and an entry path into an article of plain text, and serves it over HTTP. The
 * owner's files branch off early. For a book, the catalogue gives the base path, the entry is
 * fetched from the library server, and its content type decides between HTML extraction, text as
 * it stands and a note. A matching catalogue document then sets the title and fills in missing
 * text.
 */
#include "library/article.h"

#include <optional>

#include "core/base/strf.h"
#include "core/respond.h"
#include "library/documents.h"
#include "library/html_text.h"
#include "library/zim_client.h"

namespace stash {

namespace {

// At most limit bytes of the body; a read error ends the reading quietly.
std::string readUpTo(httpc::Response& resp, size_t limit) {
  std::string out;
  std::string chunk(64 * 1024, '\0');
  while (out.size() < limit) {
    auto n = resp.read(chunk.data(), std::min(chunk.size(), limit - out.size()));
    if (!n || *n == 0)
      break;
    out.append(chunk.data(), *n);
  }
  return out;
}

// Trailing slashes go first, so "A/Water/" gives "Water". A path of slashes alone gives "/", and
// one without a slash comes back whole.
std::string lastElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/')
    p.remove_suffix(1);
  if (p == "/")
    return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

void cutArticle(Article& a, long long maxBytes) {
  if (maxBytes <= 0 || a.text.size() <= static_cast<size_t>(maxBytes))
    return;
  // The result may be shorter than the limit: "café" is 5 bytes, and a limit of 4 leaves "caf".
  a.text.resize(cutUtf8(a.text, static_cast<size_t>(maxBytes)).size());
  a.truncated = true;
}

Result<Article> article(Kit& kit, std::stop_token stop, std::string_view zim, std::string_view path,
                        long long maxBytes) {
  if (zim.empty() || path.empty())
    return fail(ErrorKind::badInput, "zim and path are required");
  if (zim == "files")
    return fileArticle(kit, path, maxBytes);
  if (zim.find('/') != std::string_view::npos || zim.find('\\') != std::string_view::npos)
    return fail(ErrorKind::badInput, "bad zim id");

  std::string_view entry = path;
  if (entry.starts_with("/"))
    entry.remove_prefix(1);

  // The book's own location when the catalogue lists it; otherwise the
  // current layout, where an unknown book is answered 404 like a missing page.
  auto books = fetchBooks(kit, stop);
  if (!books)
    return fail(wrap(books.error(), "library server not reachable"));
  // Points into books or at unknown, so both must outlive it. If an id is listed twice, the last
  // entry wins.
  const kiwixBook* book = nullptr;
  for (const auto& b : *books) {
    if (b.id == zim)
      book = &b;
  }
  kiwixBook unknown;
  if (!book) {
    unknown.id = std::string(zim);
    unknown.contentPath = "/kiwix/content/" + unknown.id;
    unknown.readPath = "/content/" + escapePathStrict(zim);
    book = &unknown;
  }

  Article a;
  a.zim = std::string(zim);
  a.path = std::string(path);
  a.url = entryURL(*book, entry);

  std::optional<nautDoc> doc;
  if (book != &unknown && path.starts_with("files/")) {
    auto cat = nautilus(kit, stop, *book);
    for (const auto& d : cat->docs) {
      if ("files/" + d.file == path)
        doc = d;
    }
  }

  // Dot segments are escaped so that neither end resolves them: the request
  // stays inside the book.
  auto resp = kiwixGet(kit, stop, book->readPath + "/" + escapePathStrict(entry));
  if (!resp)
    return fail(wrap(resp.error(), "library server not reachable"));
  httpc::Response& r = **resp;
  // Any status but 200, a 500 included, is reported as not found; the status line in the message
  // tells them apart.
  if (r.status != 200) {
    return fail(ErrorKind::notFound,
                "not found in " + a.zim + ": " + a.path + " (" + r.statusLine() + ")");
  }
  a.contentType = r.headers.get("Content-Type");
  if (a.contentType.find("html") != std::string::npos) {
    // The read limit counts bytes of markup here, whereas maxBytes later applies to the extracted
    // text.
    PageText page = htmlToText(readUpTo(r, kArticleReadLimit));
    a.title = std::move(page.title);
    a.text = std::move(page.text);
  } else if (a.contentType.starts_with("text/")) {
    a.text = readUpTo(r, kArticleReadLimit);
  } else {
    a.note = "binary document (" + a.contentType +
             "); text extraction is not available in this version, open the url to read it";
  }
  // Lets go of the response once its body is read; r refers into it and must not be used below.
  resp->reset();

  if (doc) {
    a.title = doc->title;
    std::string summary = doc->title;
    if (!doc->desc.empty())
      summary += ": " + doc->desc;
    if (!doc->author.empty())
      summary += ". By " + doc->author + ".";
    if (a.text.empty())
      a.text = std::move(summary);
  }
  if (a.title.empty())
    a.title = lastElement(path);
  // Cutting comes last so that the limit also covers a summary used as text.
  cutArticle(a, maxBytes);
  return a;
}

void handleArticle(Kit& kit, http::Request& r, http::ResponseWriter& w) {
  long long max = 0;
  // A max that does not parse becomes 0, which means no cut.
  if (!parseInt(r.query("max"), max))
    max = 0;
  auto a = article(kit, r.stop, r.query("zim"), r.query("path"), max);
  if (!a) {
    httpError(w, 404, a.error().message);
    return;
  }
  writeJSONOf(w, 200, *a);
}

}  // namespace stash
