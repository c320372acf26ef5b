#pragma once
// Query terms and the term score shared by every text source of the library:
// the owner's documents, collection documents, ask and the activity log.

#include <string>
#include <string_view>
#include <vector>

namespace stash {

// The search words of a query or question: lower-cased runs of Unicode
// letters and digits, without stop words, words of 2 bytes or fewer (numbers
// excepted) and repeats, in order of first occurrence.
std::vector<std::string> queryTerms(std::string_view text);

// The term without the first of "ing", "ies" ("y" in its place), "es", "ed",
// "s" that it ends with and that leaves more than 3 bytes.
std::string stemOf(std::string_view term);

struct TermScore {
  int matched = 0;   // terms whose stem occurs in the title or the body
  double score = 0;  // sum of 5 * title count + body count (capped at 50),
                     // times matched when at least 2 terms matched
};

TermScore termScore(const std::vector<std::string>& terms, std::string_view title,
                    std::string_view body);

// termScore with the stems worked out once and both texts already
// lower-cased, for callers that score many texts against one query.
TermScore scoreStems(const std::vector<std::string>& stems, std::string_view lowerTitle,
                     std::string_view lowerBody);

// Non-overlapping occurrences of needle in hay, counting stops at cap.
int countOccurrences(std::string_view hay, std::string_view needle, int cap);

}  // namespace stash
