// Prompt building for ask: passage picking, the two prompt texts, and the
// file names of saved answers.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/base/strf.h"
#include "library/ask.h"
#include "library/terms.h"
#include "library/unicode_text.h"

namespace stash {

namespace {

// An empty string counts as blank too.
bool blankLine(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

// Picks whole lines by score, best first, each with its neighbours for context, until the budget
// in bytes is used. The chosen lines are then written in document order.
std::string pickPassages(std::string_view text, const std::vector<std::string>& terms,
                         long long budget) {
  std::string trimmed = trimSpace(text);
  if (budget >= static_cast<long long>(trimmed.size()))
    return trimmed;
  const auto lines = splitLines(trimmed);

  std::vector<std::string> stems;
  stems.reserve(terms.size());
  for (const auto& t : terms)
    stems.push_back(stemOf(t));
  struct ps {
    size_t i;
    double score;
  };
  std::vector<ps> scored;
  for (size_t i = 0; i < lines.size(); i++) {
    // Blank lines get no score, but can still be taken as neighbours of a scoring line.
    if (blankLine(lines[i]))
      continue;
    scored.push_back({i, scoreStems(stems, "", lowerUnicode(lines[i])).score});
  }
  // The stable sort keeps lines with equal scores in document order, so earlier text wins a tie.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const ps& a, const ps& b) { return a.score > b.score; });

  std::vector<bool> chosen(lines.size(), false);
  long long used = 0;
  auto len = [&](size_t i) { return static_cast<long long>(lines[i].size()); };
  // The opening line is kept whatever its score if it is short: with a budget of 900 it must be
  // under 300 bytes.
  if (len(0) < budget / 3) {
    chosen[0] = true;
    used = len(0);
  }
  for (const auto& p : scored) {
    // No later line scores higher, so lines that match nothing serve only to fill the first half
    // of the budget.
    if (p.score == 0 && used > budget / 2)
      break;
    // The test for 0 keeps p.i - 1 from wrapping round, since size_t is unsigned.
    for (size_t j = p.i == 0 ? 0 : p.i - 1; j <= p.i + 1 && j < lines.size(); j++) {
      if (chosen[j])
        continue;
      // A line that does not fit is passed over, not cut, and a shorter one may still fit later.
      // The extra 1 pays for the line break.
      if (used + len(j) <= budget) {
        chosen[j] = true;
        used += len(j) + 1;
      }
    }
    if (used >= budget)
      break;
  }

  std::string out;
  bool any = false;
  size_t last = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    if (!chosen[i])
      continue;
    if (any) {
      out += '\n';
      if (i != last + 1)
        out += "...\n";
    }
    out += lines[i];
    any = true;
    last = i;
  }
  return out;
}

// Works on bytes, so each byte of a non-ASCII letter counts as a separator: "Café au lait?" gives
// "caf-au-lait".
std::string slugify(std::string_view text) {
  std::string lower = lowerUnicode(text);
  std::string out;
  bool dash = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (dash && !out.empty())
        out += '-';
      dash = false;
      out += c;
    } else {
      dash = true;
    }
  }
  // Runs at either end leave no "-": leading ones are never written, trailing
  // ones only ever mark a dash to come.
  if (out.size() > 60) {
    // The text is pure ASCII here, so the cut cannot split a character, but it can leave a "-" at
    // the end.
    out.resize(60);
    while (!out.empty() && out.back() == '-')
      out.pop_back();
  }
  return out.empty() ? "answer" : out;
}

std::string askSystemPrompt(std::string_view lang) {
  std::string s =
      "You are Fern, a field assistant that runs offline from a USB drive.\n"
      "Answer the question using the numbered sources provided. Cite them inline like [1] or "
      "[2].\n"
      "If the sources do not contain the answer, say so plainly, then give only general, safe "
      "guidance and mark it as not from the library.\n"
      "For medical, plant or emergency questions: be concrete and cautious, name the sources you "
      "relied on, and say when to get professional care or call emergency services.\n"
      "Be concise. Use short numbered steps where that helps.";
  std::string l = trimSpace(lang);
  // An empty language or one starting with "en", such as "en-GB", adds no instruction.
  if (!l.empty() && !startsWith(toLower(l), "en"))
    s += "\nWrite the answer in this language: " + l + ". Keep source titles as they are.";
  return s;
}

// Adds no numbers to the blocks; they must already carry the [1], [2] that the system prompt asks
// the model to cite.
std::string askUserMessage(const std::vector<std::string>& blocks, std::string_view question) {
  if (blocks.empty())
    return "No library sources matched this question.\n\nQuestion: " + std::string(question);
  std::string s = "Sources:\n\n";
  for (size_t i = 0; i < blocks.size(); i++) {
    if (i)
      s += "\n\n";
    s += blocks[i];
  }
  s += "\n\nQuestion: ";
  s += question;
  return s;
}

}  // namespace stash
