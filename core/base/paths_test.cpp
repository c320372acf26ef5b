/*
 * Pins down the lexical path rules with two tables, one for cleaning and one for containment, with
 * most weight on ".." at the start, at the root and after a name.
 */
#include "core/base/paths.h"

#include <gtest/gtest.h>

namespace stash {
namespace {

TEST(CleanFilePath, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "..notes" guards against treating a name that merely starts with two dots as a parent step.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"a//b/./c/", "a/b/c"},
      {"a/../b", "b"},
      {"..", ".."},
      {"../../x", "../../x"},
      {"a/../../x", "../x"},
      {"/..", "/"},
      {"/../a/..", "/"},
      {"//a//", "/a"},
      {"..notes", "..notes"},
      {"a/b/../..", "."},
      {"/a/./b/../c", "/a/c"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cleanFilePath(c.in), c.want) << c.in;
}

TEST(IsWithin, Cases) {
  struct Case {
    const char* base;
    const char* path;
    bool want;
  };
  // The "/" rows need their own case in isWithin, as the character after that base is not a slash.
  const Case cases[] = {
      {"/k", "/k", true},    {"/k", "/k/a", true}, {"/k", "/kx", false}, {"/k", "/", false},
      {"/k/a", "/k", false}, {"/", "/x", true},    {"/", "/", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isWithin(c.base, c.path), c.want) << c.base << " " << c.path;
}

}  // namespace
}  // namespace stash
