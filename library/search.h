#pragma once
// The unified search: every book of the library server (full text, title
// suggestions, collection documents) and the owner's documents, asked side by
// side, their hits put on comparable scales, merged and ranked.

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/http.h"
#include "core/kit.h"
#include "library/zim_client.h"

namespace stash {

// Hits among a collection's documents, scored by termScore.
std::vector<SearchResult> nautSearch(Kit& kit, std::stop_token stop,
                                     const std::vector<std::string>& terms, const kiwixBook& book);

// What one book's task asks; search wires these to the library server.
struct BookSources {
  std::function<std::vector<SearchResult>(const std::string& pattern, int pageLength)> fullText;
  std::function<std::vector<SearchResult>()> collection;
  std::function<std::vector<SearchResult>(const std::string& term, int count)> suggest;
};

// One book's hits: the full text of all terms, else (with 2 or more terms)
// each term alone at 0.7 of its score, each path once; then the collection's
// documents scaled so the best is 1; title suggestions only for a book
// without full-text index whose collection gave nothing.
std::vector<SearchResult> bookHits(const kiwixBook& book, const std::vector<std::string>& terms,
                                   const std::string& query, int limit, const BookSources& src);

// Divides every score by the largest one (when that is not 0).
void scaleToBest(std::vector<SearchResult>& hits);

// The positions of the best k of hits by score from high to low, ties in
// their order: the first k of a stable sort, without sorting the rest.
std::vector<size_t> bestByScore(const std::vector<SearchResult>& hits, size_t k);
// The same over bare scores.
std::vector<size_t> bestOfScores(const std::vector<double>& scores, size_t k);

// The lists concatenated in the order given, stably sorted by score from
// high to low, cut to limit.
std::vector<SearchResult> mergeHits(std::vector<std::vector<SearchResult>> lists, int limit);

// The best hits for query from every source, at most limit. Never fails:
// sources that cannot be reached contribute nothing. One task per book plus
// one for the owner's documents, all cancelled by stop.
std::vector<SearchResult> search(Kit& kit, std::stop_token stop, std::string_view query, int limit);

// /api/search?q=&limit=&log=: 200 with the JSON list of hits (limit 1..100,
// else 20). The query goes to the activity hook unless log is "0".
void handleSearch(Kit& kit, http::Request& r, http::ResponseWriter& w);

}  // namespace stash
