/*
 * Asks the kiwix-serve library server over HTTP and turns its XML, JSON and script answers into
 * books, search hits and collection indexes. fetchBooks yields the kiwixBook values whose id and
 * paths the search, suggestion and nautilus calls need for their requests and links. The requests
 * go through kiwixGet. Books, collection indexes and a recent refusal are kept in the Catalogue at
 * kit.naut, whose mutex is released before any network work. setupLibrary creates that Catalogue;
 * without it the calls still work, uncached and against the default address.
 */
#include "library/zim_client.h"

#include <pugixml.hpp>

#include "core/base/strf.h"
#include "library/html_text.h"

namespace stash {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRoot = "/kiwix";
// Bodies beyond these sizes are not a real catalogue or hit list; they are
// treated as garbage rather than read into memory.
constexpr size_t kFeedLimit = 64 * 1024 * 1024;
constexpr size_t kHitsLimit = 16 * 1024 * 1024;

// "atom:link" gives "link", and a name without a colon comes back whole. The view points into the
// parsed document.
std::string_view localName(const char* name) {
  std::string_view n(name);
  size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Element children of a node by local name (namespace prefixes ignored).
template <class F>
void eachChild(const pugi::xml_node& node, std::string_view name, F f) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && localName(c.name()) == name)
      f(c);
  }
}

// eachChild cannot stop early, so the callback keeps the first match and ignores later ones. With
// no match the result is a null node, which textOf turns into an empty string.
pugi::xml_node firstChild(const pugi::xml_node& node, std::string_view name) {
  pugi::xml_node found;
  eachChild(node, name, [&](const pugi::xml_node& c) {
    if (!found)
      found = c;
  });
  return found;
}

// The whole text of an element, child elements included (3.3.0 puts <b>
// elements inside search descriptions).
std::string textOf(const pugi::xml_node& node) {
  // The walker visits descendants in document order, so "a <b>b</b> c" collects as "a b c".
  // Returning true keeps the walk going.
  struct Collect : pugi::xml_tree_walker {
    std::string out;
    bool for_each(pugi::xml_node& n) override {
      if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata)
        out += n.value();
      return true;
    }
  } w;
  if (node)
    const_cast<pugi::xml_node&>(node).traverse(w);
  return w.out;
}

Result<pugi::xml_document> parseXml(std::string_view text) {
  pugi::xml_document doc;
  // load_buffer parses its own copy of the text, so the returned document does not depend on the
  // caller's buffer.
  auto res = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!res)
    return fail(ErrorKind::badInput, std::string("xml: ") + res.description());
  return doc;
}

// The last element of an href: trailing "/" removed first, "/" when only
// slashes remain.
std::string lastElement(std::string_view href) {
  // Both "/kiwix/guide" and "/kiwix/guide/" give "guide". The size check keeps one slash, so "///"
  // ends as "/" rather than empty.
  while (href.size() > 1 && href.back() == '/')
    href.remove_suffix(1);
  if (href == "/")
    return "/";
  size_t slash = href.rfind('/');
  return std::string(slash == std::string_view::npos ? href : href.substr(slash + 1));
}

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/')
    s.remove_suffix(1);
  return s;
}

// Where a book's entries live, from its text/html catalogue link.
void setLocation(kiwixBook& b, std::string_view href, bool contentLayout) {
  // b.id must be set before this. With id "guide", "/kiwix/content/guide/" gives contentPath
  // "/kiwix/content/guide" and readPath "/content/guide"; the older "/kiwix/guide" gives
  // "/kiwix/guide" and "/raw/guide/content". For a link outside "/kiwix/", both paths are built
  // from the id.
  std::string_view h = trimSlashes(href);
  const bool underRoot = startsWith(h, std::string(kRoot) + "/");
  if (contentLayout) {
    b.contentPath = underRoot ? std::string(h) : std::string(kRoot) + "/content/" + b.id;
    b.readPath = underRoot ? std::string(h.substr(kRoot.size())) : "/content/" + b.id;
  } else {
    // kiwix-serve 3.3.0: "/kiwix/<book>" shows entries with its toolbar;
    // "/raw/<book>/content/" serves them as stored.
    b.contentPath = underRoot ? std::string(h) : std::string(kRoot) + "/" + b.id;
    b.readPath = "/raw/" + b.id + "/content";
  }
}

struct Suggestion {
  std::string value, label, kind, path;
  static constexpr auto members = std::tuple{
      json::member("value", &Suggestion::value), json::member("label", &Suggestion::label),
      json::member("kind", &Suggestion::kind), json::member("path", &Suggestion::path)};
};

}  // namespace

// The owner-document texts, the base address and the timeout are left alone, as they do not depend
// on a server start.
void Catalogue::reset() {
  std::lock_guard lock(mu);
  m.clear();
  books.clear();
  booksAt = {};
  downAt = {};
}

void setupLibrary(Kit& kit) {
  if (!kit.naut)
    kit.naut = std::make_shared<Catalogue>();
  // The hook holds a weak pointer, so it neither keeps the Catalogue alive nor touches one that is
  // gone. A hook that was already set is kept and runs first.
  std::weak_ptr<Catalogue> weak = kit.naut;
  auto before = std::move(kit.hooks.kiwixStarted);
  kit.hooks.kiwixStarted = [weak, before] {
    if (before)
      before();
    if (auto c = weak.lock())
      c->reset();
  };
}

Result<std::unique_ptr<httpc::Response>> kiwixGet(Kit& kit, std::stop_token stop,
                                                  std::string_view pathQuery) {
  const Catalogue* c = kit.naut.get();
  httpc::Request req;
  req.url = (c ? c->base : std::string(kKiwixBase)) + std::string(pathQuery);
  // The deadline is a fixed moment rather than a span, so time spent connecting also counts
  // against reading the body.
  req.deadline = Clock::now() + (c ? c->timeout : std::chrono::milliseconds(kKiwixTimeout));
  req.stop = std::move(stop);
  return kit.httpc->open(req);
}

Result<std::vector<kiwixBook>> parseBookFeed(std::string_view xml) {
  auto doc = parseXml(xml);
  if (!doc)
    return std::unexpected(doc.error());
  std::vector<kiwixBook> books;
  eachChild(doc->document_element(), "entry", [&](const pugi::xml_node& e) {
    kiwixBook b;
    b.name = textOf(firstChild(e, "name"));
    b.title = textOf(firstChild(e, "title"));
    // A book counts as having a full-text index unless its tags deny it, so an entry with no tags
    // element is taken as indexed.
    b.ftIndex = textOf(firstChild(e, "tags")).find("_ftindex:no") == std::string::npos;
    // A link under "/content/" is the current layout; the last one wins. A
    // text/html link without it is kiwix-serve 3.3.0's, used only when the
    // entry has no link of the current layout.
    std::string content, legacy;
    eachChild(e, "link", [&](const pugi::xml_node& l) {
      if (std::string_view(l.attribute("type").value()) != "text/html")
        return;
      std::string href = l.attribute("href").value();
      (href.find("/content/") != std::string::npos ? content : legacy) = href;
    });
    const bool contentLayout = !content.empty();
    const std::string& href = contentLayout ? content : legacy;
    // An entry without a usable text/html link is left out, since there would be no id or path to
    // reach its contents by.
    if (href.empty())
      return;
    b.id = lastElement(href);
    if (b.id.empty())
      return;
    setLocation(b, href, contentLayout);
    books.push_back(std::move(b));
  });
  return books;
}

Result<std::vector<kiwixBook>> fetchBooks(Kit& kit, std::stop_token stop) {
  Catalogue* c = kit.naut.get();
  if (c) {
    std::lock_guard lock(c->mu);
    // An empty list does not count as cached, so a library without books is asked again on each
    // call. Fresh books are returned even when a refusal was noted since.
    if (!c->books.empty() && Clock::now() - c->booksAt < kBooksLife)
      return c->books;
    // A default time_point means that no refusal is on record, so it must not be compared with the
    // clock.
    if (c->downAt != Clock::time_point{} && Clock::now() - c->downAt < kDownLife)
      return fail(ErrorKind::network, "library server unreachable");
  }
  auto resp = kiwixGet(kit, stop, "/catalog/v2/entries?count=-1");
  if (!resp) {
    // Not a slow server (a timeout): one that is not there at all.
    if (c && resp.error().kind == ErrorKind::network) {
      std::lock_guard lock(c->mu);
      c->downAt = Clock::now();
    }
    return std::unexpected(resp.error());
  }
  auto body = (*resp)->readAll(kFeedLimit);
  resp->reset();
  if (!body) {
    // A badInput error from the body, like a feed that does not parse, counts as garbage: the
    // caller gets an empty list instead of an error, and nothing is cached. Other read errors are
    // passed on.
    if (body.error().kind == ErrorKind::badInput)
      return std::vector<kiwixBook>{};
    return std::unexpected(body.error());
  }
  auto books = parseBookFeed(*body);
  if (!books)
    return std::vector<kiwixBook>{};
  if (c) {
    std::lock_guard lock(c->mu);
    c->books = *books;
    c->booksAt = Clock::now();
  }
  return books;
}

std::vector<kiwixBook> kiwixBooks(Kit& kit, std::stop_token stop) {
  auto books = fetchBooks(kit, std::move(stop));
  return books ? std::move(*books) : std::vector<kiwixBook>{};
}

std::vector<SearchResult> kiwixFullText(Kit& kit, std::stop_token stop, std::string_view pattern,
                                        int pageLength, const kiwixBook& book) {
  const std::string query = formEncode({{"content", book.id},
                                        {"format", "xml"},
                                        {"pageLength", std::to_string(pageLength)},
                                        {"pattern", std::string(pattern)}});
  auto resp = kiwixGet(kit, std::move(stop), "/search?" + query);
  if (!resp || (*resp)->status != 200)
    return {};
  auto body = (*resp)->readAll(kHitsLimit);
  if (!body)
    return {};
  auto doc = parseXml(*body);
  if (!doc)
    return {};

  // Hit links may use the "/content/" layout or the book's own location, such as "/kiwix/guide" on
  // 3.3.0. Either prefix is cut before unescaping: for book "guide",
  // "/kiwix/content/guide/a%20b.html" gives the path "a b.html", while url keeps the link as sent.
  // A link with neither prefix is kept whole.
  const std::string specPrefix = std::string(kRoot) + "/content/" + book.id + "/";
  const std::string ownPrefix = book.contentPath + "/";
  std::vector<SearchResult> out;
  eachChild(firstChild(doc->document_element(), "channel"), "item", [&](const pugi::xml_node& it) {
    SearchResult r;
    const std::string link = textOf(firstChild(it, "link"));
    std::string_view rest(link);
    if (startsWith(rest, specPrefix)) {
      rest.remove_prefix(specPrefix.size());
    } else if (startsWith(rest, ownPrefix)) {
      rest.remove_prefix(ownPrefix.size());
    }
    if (!pathUnescape(rest, r.path))
      r.path = std::string(rest);
    r.title = stripTags(textOf(firstChild(it, "title")));
    r.zim = book.id;
    r.snippet = stripTags(textOf(firstChild(it, "description")));
    r.url = link;
    r.kind = "article";
    r.source = book.title;
    // out.size() is the hit's rank before it is added, so the scores run 1.0, 0.87, 0.77 in the
    // server's order.
    r.score = 1.0 / (1.0 + 0.15 * static_cast<double>(out.size()));
    out.push_back(std::move(r));
  });
  return out;
}

std::vector<SearchResult> kiwixSuggest(Kit& kit, std::stop_token stop, std::string_view term,
                                       int count, const kiwixBook& book) {
  const std::string query = formEncode(
      {{"content", book.id}, {"count", std::to_string(count)}, {"term", std::string(term)}});
  auto resp = kiwixGet(kit, std::move(stop), "/suggest?" + query);
  if (!resp)
    return {};
  auto body = (*resp)->readAll(kHitsLimit);
  if (!body)
    return {};
  auto list = json::read<std::vector<Suggestion>>(*body);
  if (!list)
    return {};
  std::vector<SearchResult> out;
  for (size_t j = 0; j < list->size(); j++) {
    const Suggestion& s = (*list)[j];
    if (s.kind != "path" || s.path.empty())
      continue;
    SearchResult r;
    r.title = stripTags(s.value);
    r.zim = book.id;
    r.path = s.path;
    r.url = entryURL(book, s.path);
    r.kind = "article";
    r.source = book.title;
    // j is the position in the server's list, counting skipped rows. The first row would score 0.8
    // and the second 0.67, so if the first is skipped, the best hit starts at 0.67.
    r.score = 0.8 / (1.0 + 0.2 * static_cast<double>(j));
    out.push_back(std::move(r));
  }
  return out;
}

std::shared_ptr<const nautCatalog> nautilus(Kit& kit, std::stop_token stop, const kiwixBook& book) {
  Catalogue* c = kit.naut.get();
  if (c) {
    std::lock_guard lock(c->mu);
    // The lock is dropped between this look-up and the store below, so two threads may fetch the
    // same index. The later store replaces the earlier one, and callers holding the earlier
    // catalogue keep it alive through their shared_ptr.
    if (auto it = c->m.find(book.id); it != c->m.end())
      return it->second;
  }
  auto resp = kiwixGet(kit, std::move(stop), book.readPath + "/database.js");
  if (!resp)
    return std::make_shared<nautCatalog>();
  std::string text;
  std::string chunk(64 * 1024, '\0');
  while (text.size() < kNautilusLimit) {
    // Each read is capped by the room left, so text cannot pass kNautilusLimit. A longer script is
    // parsed from its first 16 MiB.
    auto n = (*resp)->read(chunk.data(), std::min(chunk.size(), kNautilusLimit - text.size()));
    // A transfer that fails half way is not the book's answer: try again later.
    if (!n)
      return std::make_shared<nautCatalog>();
    if (*n == 0)
      break;
    text.append(chunk.data(), *n);
  }
  // The status is copied out first because the reset destroys the response.
  const int status = (*resp)->status;
  resp->reset();
  auto cat = std::make_shared<nautCatalog>();
  if (status == 200) {
    cat->docs = parseNautilus(text);
    cat->ok = !cat->docs.empty();
  }
  // Any completed answer is stored, even a 404 with ok left false, so a book without a collection
  // is not asked again until reset. Failed transfers have returned before this point and are
  // retried on the next call.
  if (c) {
    std::lock_guard lock(c->mu);
    c->m[book.id] = cat;
  }
  return cat;
}

}  // namespace stash
