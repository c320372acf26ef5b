/*
 * Turns a query into search terms and scores texts by how often the terms' stems occur in them.
 * termScore shortens each term with stemOf, lower-cases both texts and leaves the counting to
 * scoreStems, which callers with prepared stems can use directly. Matching is by substring, so the
 * stem burn is found in burns and also inside sunburn. Counting compares bytes, so stems and texts
 * must have been lower-cased by the same rules.
 */
#include "library/terms.h"

#include <re2/re2.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "library/unicode_text.h"

namespace stash {

namespace {

const std::set<std::string_view>& stopWords() {
  // Built once, on the first call. The views point at string literals, which last as long as the
  // program.
  static const std::set<std::string_view> words = {
      "a",     "an",    "and",    "are",    "as",   "at",   "be",   "by",    "can",   "could",
      "do",    "does",  "for",    "from",   "had",  "has",  "have", "how",   "i",     "if",
      "in",    "into",  "is",     "it",     "its",  "me",   "my",   "no",    "not",   "of",
      "on",    "or",    "our",    "should", "so",   "than", "that", "the",   "their", "them",
      "then",  "there", "these",  "they",   "this", "to",   "was",  "we",    "were",  "what",
      "when",  "where", "which",  "who",    "why",  "will", "with", "would", "you",   "your",
      "about", "after", "before", "during", "get",  "got",  "use",  "using", "best",  "way",
      "ways",  "need",  "tell",   "know",   "give", "make", "one",  "any",   "some",  "more",
      "most",  "much",  "many",   "very",   "just", "also", "only", "like",  "want",  "please"};
  return words;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first occurrence of needle in hay at or after from, as
// std::string_view::find gives it. Tests the needle's first and last bytes 16
// positions at a time, so that common first letters do not stop the scan at
// every other word: scanning every cached text is much of a warm search.
size_t findFrom(std::string_view hay, std::string_view needle, size_t from) {
#if defined(__SSE2__)
  const size_t k = needle.size();
  // An empty needle has no last byte to load, and a hay shorter than the needle would make the
  // subtraction wrap around. find handles these cases.
  if (k == 0 || hay.size() < k || from > hay.size() - k)
    return hay.find(needle, from);
  const size_t starts = hay.size() - k + 1;  // positions where a match can begin
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[k - 1]);
  size_t i = from;
  // Both loads stay inside hay: with 20 bytes and a needle of 3 there are 18 starts, so one block
  // reads bytes 0 to 15 and 2 to 17, and the rest is searched from 16.
  for (; i + 16 <= starts; i += 16) {
    const char* p = hay.data() + i;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k - 1));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    // Candidates are taken from the lowest bit up, so the earliest match wins; mask & (mask - 1)
    // clears the one just tried.
    for (; mask != 0; mask &= mask - 1) {
      const int bit = __builtin_ctz(mask);
      if (std::memcmp(p + bit + 1, needle.data() + 1, k - 1) == 0)
        return i + static_cast<size_t>(bit);
    }
  }
  // Fewer than 16 starting positions are left.
  return hay.find(needle, i);
#else
  return hay.find(needle, from);
#endif
}

}  // namespace

std::vector<std::string> queryTerms(std::string_view text) {
  static const RE2 word("([\\p{L}\\p{N}]+)");
  const std::string lower = lowerUnicode(text);
  std::vector<std::string> out;
  // rest and tok are views into lower, which is why it is a named variable and why kept terms are
  // copied into out.
  re2::StringPiece rest(lower);
  re2::StringPiece tok;
  while (RE2::FindAndConsume(&rest, word, &tok)) {
    std::string_view t(tok.data(), tok.size());
    // The length is in bytes: é has 2 and is dropped, while a single Chinese character has 3 and
    // stays.
    if (t.size() <= 2 && !allDigits(t))
      continue;
    if (stopWords().count(t))
      continue;
    if (std::find(out.begin(), out.end(), t) != out.end())
      continue;
    out.emplace_back(t);
  }
  return out;
}

std::string stemOf(std::string_view term) {
  // The order matters: berries must meet "ies" before "es", or it would become berri. A suffix
  // that leaves too little is passed over for a later one: fires can't lose "es", which leaves
  // fir, but loses "s".
  for (std::string_view suf : {"ing", "ies", "es", "ed", "s"}) {
    if (term.size() > suf.size() + 3 && term.ends_with(suf)) {
      std::string stem(term.substr(0, term.size() - suf.size()));
      if (suf == "ies")
        stem += 'y';
      return stem;
    }
  }
  return std::string(term);
}

int countOccurrences(std::string_view hay, std::string_view needle, int cap) {
  // An empty needle would match without ever moving the position forward.
  if (needle.empty())
    return 0;
  int n = 0;
  for (size_t pos = findFrom(hay, needle, 0); pos != std::string_view::npos && n < cap;
       pos = findFrom(hay, needle, pos + needle.size())) {
    n++;
  }
  return n;
}

TermScore scoreStems(const std::vector<std::string>& stems, std::string_view lowerTitle,
                     std::string_view lowerBody) {
  TermScore s;
  double sum = 0;
  for (const auto& stem : stems) {
    int t = countOccurrences(lowerTitle, stem, INT_MAX);
    int b = countOccurrences(lowerBody, stem, 50);
    if (t + b > 0)
      s.matched++;
    sum += 5.0 * t + b;
  }
  // Favours texts that cover more terms: two stems found once each in the body give (1 + 1) * 2 =
  // 4, one stem found three times gives 3.
  s.score = s.matched < 2 ? sum : sum * s.matched;
  return s;
}

TermScore termScore(const std::vector<std::string>& terms, std::string_view title,
                    std::string_view body) {
  std::vector<std::string> stems;
  stems.reserve(terms.size());
  for (const auto& t : terms)
    stems.push_back(stemOf(t));
  return scoreStems(stems, lowerUnicode(title), lowerUnicode(body));
}

}  // namespace stash
