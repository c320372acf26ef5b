/*
 * Pins down how queries become terms, how terms lose their endings and how texts are scored, with
 * tables of inputs and exact results. The last test covers the Unicode helpers for trimming,
 * splitting and lower-casing that the term code builds on.
 */
#include "library/terms.h"

#include <gtest/gtest.h>

#include "library/unicode_text.h"

namespace stash {
namespace {

using Terms = std::vector<std::string>;

TEST(QueryTerms, Cases) {
  struct Case {
    const char* in;
    Terms want;
  };
  // In the third case the hyphen separates two words, and the repeated water is kept once. In the
  // French one, de and l are too short to stay.
  const Case cases[] = {
      {"How do I treat burns on a 10 year old?", {"treat", "burns", "10", "year", "old"}},
      {"What is the best way", {}},
      {"Water WATER water-filters", {"water", "filters"}},
      {"7 é ab éé 42x", {"7", "éé", "42x"}},  // 2 bytes or fewer go unless all digits; "éé" is 4
      {"ÉBULLITION de l’eau", {"ébullition", "eau"}},
      {"İstanbul ΣΟΦΊΑ", {"istanbul", "σοφία"}},
      {"汉字 test", {"汉字", "test"}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(queryTerms(c.in), c.want) << c.in;
}

TEST(TermScore, Stems) {
  struct Case {
    const char* term;
    const char* stem;
  };
  // Only one suffix is removed, so things stops at thing. In tied, cuts and sing the ending stays
  // because 3 bytes or fewer would be left.
  const Case cases[] = {{"burns", "burn"},   {"boiling", "boil"}, {"berries", "berry"},
                        {"fires", "fire"},   {"washes", "wash"},  {"cuts", "cuts"},
                        {"tied", "tied"},    {"tested", "test"},  {"sing", "sing"},
                        {"things", "thing"}, {"10", "10"}};
  for (const auto& c : cases)
    EXPECT_EQ(stemOf(c.term), c.stem) << c.term;
}

TEST(TermScore, Scores) {
  struct Case {
    Terms terms;
    const char* title;
    const char* body;
    int matched;
    double score;
  };
  // Holds 100 separate occurrences of "xx", twice the body cap.
  const std::string many(200, 'x');
  const Case cases[] = {
      // Two matched terms multiply the sum: (5*1 + 2) + (5*1 + 1) = 13, times 2.
      {{"burns", "blisters"}, "Burns and blisters", "A burn may blister. Burns hurt.", 2, 26},
      {{"burns", "snake"}, "Burns", "burn", 1, 6},  // one term: the plain sum
      {{"snake"}, "Burns", "burn", 0, 0},
      {{"xx"}, "", many.c_str(), 1, 50},  // body count capped at 50, occurrences do not overlap
      {{"aaa"}, "aaaaaa", "", 1, 10},
      {{"été"}, "ÉTÉ", "", 1, 5},  // lower-cased by Unicode rules
  };
  for (const auto& c : cases) {
    TermScore s = termScore(c.terms, c.title, c.body);
    EXPECT_EQ(s.matched, c.matched) << c.title;
    EXPECT_DOUBLE_EQ(s.score, c.score) << c.title;
  }
}

TEST(UnicodeText, TrimAndFields) {
  EXPECT_EQ(trimUnicode("\u00a0\u3000 a b\u2009\n"), "a b");
  // A byte that is not valid UTF-8 must pass through unchanged, here and in the lower-casing
  // below.
  EXPECT_EQ(trimUnicode("\xFF"), "\xFF");
  // The double line break yields no empty field.
  EXPECT_EQ(splitFields(" a\u00a0b\n\nc "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(lowerUnicode("ÀÉÎ\xFFK"), "àéî\xFFk");
}

}  // namespace
}  // namespace stash
