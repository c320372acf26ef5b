#pragma once
// Text helpers of the stand-in model: it counts words as tokens and answers
// with sentences picked out of its prompt.

#include <string>
#include <string_view>
#include <vector>

namespace stash::standin {

// Runs of white space become one blank; the ends are trimmed.
std::string collapseSpace(std::string_view text);

// Number of white-space separated words.
long long countWords(std::string_view text);

// The text split into its words, each after the first with its leading blank,
// so the pieces joined give collapseSpace(text) back.
std::vector<std::string> wordPieces(std::string_view text);

// Pieces of at most maxBytes that never split a UTF-8 character; joined they
// give the text back.
std::vector<std::string> bytePieces(std::string_view text, size_t maxBytes);

// The first n sentences (ending in ".", "!" or "?" before a blank or the
// end), white space collapsed, each cut to maxBytes.
std::string leadingSentences(std::string_view text, int n, size_t maxBytes = 300);

// The texts between pairs of double quotes, in order.
std::vector<std::string> quotedPhrases(std::string_view text);

// Whether word occurs in text as a whole word, ignoring letter case.
bool hasWord(std::string_view text, std::string_view word);

// prefix followed by 24 random lowercase hex digits, for answer and call ids.
std::string randomId(std::string_view prefix);

}  // namespace stash::standin
