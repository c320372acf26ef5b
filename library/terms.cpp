#include "library/terms.h"

#include <re2/re2.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <set>
#include <string_view>

#include "library/unicode_text.h"

namespace stash {

namespace {

const std::set<std::string_view>& stopWords() {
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

}  // namespace

std::vector<std::string> queryTerms(std::string_view text) {
  static const RE2 word("([\\p{L}\\p{N}]+)");
  const std::string lower = lowerUnicode(text);
  std::vector<std::string> out;
  re2::StringPiece rest(lower);
  re2::StringPiece tok;
  while (RE2::FindAndConsume(&rest, word, &tok)) {
    std::string_view t(tok.data(), tok.size());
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
  if (needle.empty())
    return 0;
  int n = 0;
  for (size_t pos = hay.find(needle); pos != std::string_view::npos && n < cap;
       pos = hay.find(needle, pos + needle.size())) {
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
