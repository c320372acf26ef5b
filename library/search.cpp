/*
 * Answers one query by asking each book of the library server and the owner's files in separate
 * jobs, then ranking their hits in one list. search cuts the query into terms and builds the jobs;
 * each hands its hits to collect, which guards the shared lists with a mutex. bookHits decides
 * which of a book's sources to ask and reaches them only through callbacks, so it runs without a
 * server too. Merging compares scores directly, so the unbounded term scores are scaled to at most
 * 1 first.
 */
#include "library/search.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "core/base/strf.h"
#include "core/base/tasks.h"
#include "core/respond.h"
#include "library/documents.h"
#include "library/terms.h"
#include "library/unicode_text.h"

namespace stash {

namespace {

std::string joinTerms(const std::vector<std::string>& terms) {
  std::string out;
  for (const auto& t : terms) {
    if (!out.empty())
      out += ' ';
    out += t;
  }
  return out;
}

// The lambdas hold references to kit, book and terms, so all three must outlive the returned
// object. Only the stop token is copied.
BookSources librarySources(Kit& kit, std::stop_token stop, const kiwixBook& book,
                           const std::vector<std::string>& terms) {
  BookSources s;
  s.fullText = [&kit, stop, &book](const std::string& pattern, int pageLength) {
    return kiwixFullText(kit, stop, pattern, pageLength, book);
  };
  s.collection = [&kit, stop, &book, &terms] { return nautSearch(kit, stop, terms, book); };
  s.suggest = [&kit, stop, &book](const std::string& term, int count) {
    return kiwixSuggest(kit, stop, term, count, book);
  };
  return s;
}

}  // namespace

std::vector<SearchResult> nautSearch(Kit& kit, std::stop_token stop,
                                     const std::vector<std::string>& terms, const kiwixBook& book) {
  auto cat = nautilus(kit, std::move(stop), book);
  std::vector<SearchResult> out;
  if (!cat->ok)
    return out;
  for (const auto& d : cat->docs) {
    // Author and file name count as body text: a term found there adds 1 per occurrence, against 5
    // in the title.
    TermScore s = termScore(terms, d.title, d.desc + " " + d.author + " " + d.file);
    if (s.score == 0)
      continue;
    SearchResult r;
    r.title = d.title;
    r.zim = book.id;
    r.path = "files/" + d.file;
    r.snippet = d.desc;
    if (!d.author.empty())
      r.snippet += " (" + d.author + ")";
    r.url = entryURL(book, r.path);
    r.kind = "document";
    r.source = book.title;
    r.score = s.score;
    out.push_back(std::move(r));
  }
  return out;
}

void scaleToBest(std::vector<SearchResult>& hits) {
  // Starting at 0 makes an empty list and a list of zeros leave early instead of dividing by 0.
  // Scores 12 and 3 become 1 and 0.25.
  double best = 0;
  for (const auto& h : hits)
    best = std::max(best, h.score);
  if (best == 0)
    return;
  for (auto& h : hits)
    h.score /= best;
}

std::vector<SearchResult> bookHits(const kiwixBook& book, const std::vector<std::string>& terms,
                                   const std::string& query, int limit, const BookSources& src) {
  std::vector<SearchResult> hits;
  if (book.ftIndex) {
    hits = src.fullText(joinTerms(terms), limit);
    // The server ANDs the words; when together they find nothing, each one
    // alone still may.
    if (hits.empty() && terms.size() >= 2) {
      // A path found by several words keeps the score of the first word that found it, in term
      // order, even if a later word scores it higher.
      std::set<std::string> kept;
      for (const auto& t : terms) {
        for (auto& h : src.fullText(t, 5)) {
          if (!kept.insert(h.path).second)
            continue;
          h.score *= 0.7;
          hits.push_back(std::move(h));
        }
      }
    }
  }
  auto docs = src.collection();
  if (!docs.empty()) {
    // Term scores grow with the number of occurrences and would otherwise outrank the full-text
    // hits beside them.
    scaleToBest(docs);
    for (auto& d : docs)
      hits.push_back(std::move(d));
  } else if (!book.ftIndex) {
    // Suggestions get the query as typed, not the filtered terms.
    for (auto& h : src.suggest(query, limit))
      hits.push_back(std::move(h));
  }
  return hits;
}

std::vector<size_t> bestOfScores(const std::vector<double>& scores, size_t k) {
  std::vector<size_t> order(scores.size());
  for (size_t i = 0; i < order.size(); i++)
    order[i] = i;
  // A total order (position breaks ties), so the partial sort is stable.
  auto before = [&](size_t a, size_t b) {
    return scores[a] > scores[b] || (scores[a] == scores[b] && a < b);
  };
  // A k beyond the end would give partial_sort a middle iterator outside the vector.
  k = std::min(k, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                    before);
  order.resize(k);
  return order;
}

std::vector<size_t> bestByScore(const std::vector<SearchResult>& hits, size_t k) {
  std::vector<double> scores;
  scores.reserve(hits.size());
  for (const auto& h : hits)
    scores.push_back(h.score);
  return bestOfScores(scores, k);
}

std::vector<SearchResult> mergeHits(std::vector<std::vector<SearchResult>> lists, int limit) {
  std::vector<SearchResult> all;
  for (auto& l : lists) {
    for (auto& h : l)
      all.push_back(std::move(h));
  }
  std::vector<SearchResult> out;
  // A negative limit becomes 0 here, since the cast would turn it into a huge size. The positions
  // are distinct, so no hit is moved twice.
  for (size_t i : bestByScore(all, static_cast<size_t>(std::max(limit, 0))))
    out.push_back(std::move(all[i]));
  return out;
}

std::vector<SearchResult> search(Kit& kit, std::stop_token stop, std::string_view query,
                                 int limit) {
  if (limit <= 0)
    return {};
  const std::string q(trimUnicode(query));
  if (q.empty())
    return {};
  std::vector<std::string> terms = queryTerms(q);
  // A query of stop words alone still searches, as one lower-cased term. Being a single term, it
  // also skips the word-by-word retry in bookHits.
  if (terms.empty())
    terms.push_back(lowerUnicode(q));

  const std::vector<kiwixBook> books = kiwixBooks(kit, stop);

  // Lists arrive in the order their tasks finish.
  std::mutex mu;
  // Equal scores from different sources may therefore swap places between two runs.
  std::vector<std::vector<SearchResult>> lists;
  auto collect = [&](std::vector<SearchResult> hits) {
    if (hits.empty())
      return;
    std::lock_guard lock(mu);
    lists.push_back(std::move(hits));
  };
  std::vector<std::function<void()>> jobs;
  for (const auto& b : books) {
    // Refers to the element in books, which must stay unchanged until the jobs are done. The
    // temporary BookSources lives until bookHits returns.
    jobs.push_back([&, &b = b] {
      collect(bookHits(b, terms, q, limit, librarySources(kit, stop, b, terms)));
    });
  }
  jobs.push_back([&] {
    auto hits = fileSearch(kit, terms, limit);
    scaleToBest(hits);
    collect(std::move(hits));
  });
  // The jobs use locals of this function by reference, and lists is moved from next, so all of
  // them must have finished when this returns.
  runEach(jobs);
  return mergeHits(std::move(lists), limit);
}

void handleSearch(Kit& kit, http::Request& r, http::ResponseWriter& w) {
  const std::string q = r.query("q");
  long long limit = 0;
  if (!parseInt(r.query("limit"), limit))
    limit = 0;
  if (r.query("log") != "0" && kit.hooks.logActivity)
    kit.hooks.logActivity("search", q);
  // Values out of range fall back to 20 and are not clamped: 101 gives 20, not 100.
  const int lim = limit >= 1 && limit <= 100 ? static_cast<int>(limit) : 20;
  auto hits = search(kit, r.stop, q, lim);
  writeJSON(w, 200, hits.empty() ? json::Json::array() : json::encode(hits));
}

}  // namespace stash
