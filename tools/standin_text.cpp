/*
 * Works on text byte by byte: it normalises white space, counts words, cuts text into pieces,
 * picks out sentences and quoted phrases, and makes random ids. wordPieces, leadingSentences and
 * quotedPhrases pass their text through collapseSpace, so what they return holds single blanks
 * only, while bytePieces keeps its input unchanged. Nothing is remembered between calls except the
 * per-thread generator behind randomId.
 */
#include "tools/standin_text.h"

#include <cctype>
#include <random>

#include "core/base/strf.h"

namespace stash::standin {

namespace {

bool isSpace(char c) {
  // Where char is signed, bytes from 0x80 up are negative, and passing those to std::isspace is
  // undefined; hence the cast.
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}
bool isWordChar(char c) {
  // Bytes from 0x80 up belong to UTF-8 characters outside ASCII and count as letters, so hasWord
  // does not find "caf" in "café".
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

std::string collapseSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (char c : text) {
    if (isSpace(c)) {
      // A gap is only noted here and written once another character follows, which drops blanks at
      // the end; an empty out drops those at the start. "  a \n b " becomes "a b".
      gap = !out.empty();
      continue;
    }
    if (gap)
      out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

long long countWords(std::string_view text) {
  long long n = 0;
  bool inWord = false;
  for (char c : text) {
    if (isSpace(c)) {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      n++;
    }
  }
  return n;
}

std::vector<std::string> wordPieces(std::string_view text) {
  std::vector<std::string> out;
  std::string flat = collapseSpace(text);
  size_t start = 0;
  while (start < flat.size()) {
    // After the first piece, start sits on the blank that leads the next one, so the search must
    // begin one further on or the loop would never advance. "a bc d" gives "a", " bc" and " d".
    size_t blank = flat.find(' ', start + 1);
    if (blank == std::string::npos)
      blank = flat.size();
    out.push_back(flat.substr(start, blank - start));
    start = blank;
  }
  return out;
}

std::vector<std::string> bytePieces(std::string_view text, size_t maxBytes) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto piece = cutUtf8(text, maxBytes);
    // A character longer than the limit still has to go out whole.
    if (piece.empty()) {
      // Takes the lead byte and the continuation bytes (binary 10xxxxxx) after it: with a limit of
      // 2, the three-byte "€" goes out as one piece. At least one byte is taken, so the loop
      // always ends.
      size_t n = 1;
      while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        n++;
      piece = text.substr(0, n);
    }
    out.emplace_back(piece);
    text.remove_prefix(piece.size());
  }
  return out;
}

std::string leadingSentences(std::string_view text, int n, size_t maxBytes) {
  std::string flat = collapseSpace(text);
  std::string out;
  size_t start = 0;
  for (int k = 0; k < n && start < flat.size(); k++) {
    size_t end = start;
    while (end < flat.size()) {
      char c = flat[end];
      end++;
      // end is already past c, so flat[end] is the character after the mark. "It costs 3.5 euros.
      // Yes." is therefore split after "euros.", not inside "3.5".
      if ((c == '.' || c == '!' || c == '?') && (end == flat.size() || flat[end] == ' '))
        break;
    }
    std::string_view sentence = std::string_view(flat).substr(start, end - start);
    if (!out.empty())
      out += ' ';
    // The limit holds for each sentence, not for the sum. What is cut off is dropped, since the
    // next sentence starts from the uncut end.
    out += cutUtf8(sentence, maxBytes);
    start = end;
    while (start < flat.size() && flat[start] == ' ')
      start++;
  }
  return out;
}

std::vector<std::string> quotedPhrases(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t open = text.find('"', pos);
    if (open == std::string_view::npos)
      break;
    size_t close = text.find('"', open + 1);
    // An opening quote without a partner is ignored: in 'say "a" and "b' only a is found.
    if (close == std::string_view::npos)
      break;
    std::string phrase = collapseSpace(text.substr(open + 1, close - open - 1));
    if (!phrase.empty())
      out.push_back(std::move(phrase));
    pos = close + 1;
  }
  return out;
}

bool hasWord(std::string_view text, std::string_view word) {
  if (word.empty())
    return false;
  std::string hay = toLower(text), needle = toLower(word);
  // A hit inside a longer word does not end the search: for "cat" in "concat cat", the hit at 3
  // fails because "n" precedes it, and the one at 7 passes.
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) {
    bool before = pos == 0 || !isWordChar(hay[pos - 1]);
    size_t end = pos + needle.size();
    bool after = end == hay.size() || !isWordChar(hay[end]);
    if (before && after)
      return true;
  }
  return false;
}

std::string randomId(std::string_view prefix) {
  static constexpr char kHex[] = "0123456789abcdef";
  // One generator per thread, because std::mt19937_64 must not be used from several threads
  // without a lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string out(prefix);
  for (int i = 0; i < 24; i++)
    out += kHex[gen() & 15];
  return out;
}

}  // namespace stash::standin
