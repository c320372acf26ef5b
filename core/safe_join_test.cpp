/*
 * Checks safeJoin purely on path text: the results, the refusals and the quoted message. No folder
 * has to exist, since links are not resolved.
 */
#include "core/safe_join.h"

#include <gtest/gtest.h>

namespace stash {
namespace {

TEST(SafeJoin, Cases) {
  struct Case {
    const char* rel;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"library/a.zim", "/k/library/a.zim"},
      {"a/../b", "/k/b"},
      {"", "/k"},
      {".", "/k"},
      {"a//b/./c/", "/k/a/b/c"},
      {"..", nullptr},
      {"../x", nullptr},
      {"/etc/x", nullptr},
      {"a/../../x", nullptr},
      {"..notes", nullptr},  // refused although it would stay inside
      {"a/b/../../..", nullptr},
  };
  for (const auto& c : cases) {
    auto got = safeJoin("/k", c.rel);
    if (!c.want) {
      EXPECT_FALSE(got) << c.rel;
    } else {
      // A refusal turns into the word "refused", so the failure output shows it instead of reading
      // a missing value.
      EXPECT_EQ(got.value_or("refused"), c.want) << c.rel;
    }
  }
}

TEST(SafeJoin, RefusesNulBytes) {
  // The explicit length 3 keeps the NUL and the "b", which a plain literal would lose.
  EXPECT_FALSE(safeJoin("/k", std::string_view("a\0b", 3)));
}

TEST(SafeJoin, RefusalQuotesThePath) {
  auto got = safeJoin("/k", "../a\"b");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, R"(unsafe path "../a\"b")");
}

TEST(SafeJoin, RelativeBase) {
  EXPECT_EQ(safeJoin("kit", "a/b").value_or("refused"), "kit/a/b");
  // A relative base stays relative in the result but is cleaned.
  EXPECT_EQ(safeJoin("./kit/", "").value_or("refused"), "kit");
  EXPECT_FALSE(safeJoin("kit", "../kit2/x"));
}

}  // namespace
}  // namespace stash
