/*
 * Runs the activity log against a real file in a temporary kit, both through the hook and by
 * direct calls. Most tests log some text and read it back with recentActivity, looking at the raw
 * file only where its format matters. The topic tests need no kit, as topTopics takes rows built
 * by hand.
 */
#include "sync/activity.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/testkit/testkit.h"
#include "sync/sync_state.h"

namespace stash {
namespace {

class ActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kit = newKit(tmp.path());
    setupSync(*kit);
  }
  std::string file() const { return testkit::readFile(tmp / "state/activity.json"); }

  testkit::TempDir tmp;
  std::unique_ptr<Kit> kit;
};

TEST_F(ActivityTest, RowsAreAppendedThroughTheHandlersHook) {
  // Checked first because calling an empty std::function would throw; the hook is expected to be
  // in place after setupSync.
  ASSERT_TRUE(kit->hooks.logActivity);
  kit->hooks.logActivity("search", "water filters");
  kit->hooks.logActivity("ask", "  \t\n ");  // blank: nothing written
  kit->hooks.logActivity("ask", "How do I purify water?");
  auto rows = recentActivity(*kit);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].kind, "search");
  EXPECT_EQ(rows[0].text, "water filters");
  EXPECT_EQ(rows[0].terms, (std::vector<std::string>{"water", "filters"}));
  EXPECT_EQ(rows[1].kind, "ask");
  EXPECT_EQ(rows[1].terms, (std::vector<std::string>{"purify", "water"}));
  // UTC instants, compact file.
  EXPECT_EQ(rows[0].at.back(), 'Z');
  EXPECT_EQ(file().find('\n'), std::string::npos);
}

TEST_F(ActivityTest, ABlankFirstQueryCreatesNoFile) {
  logActivity(*kit, "search", "   ");
  EXPECT_FALSE(testkit::exists(tmp / "state/activity.json"));
  EXPECT_TRUE(recentActivity(*kit).empty());
}

TEST_F(ActivityTest, KeepsTheLast200Rows) {
  // One row over the limit: "query 0" must go and "query 1" becomes the oldest.
  for (int i = 0; i < 201; i++)
    logActivity(*kit, "search", "query " + std::to_string(i));
  auto rows = recentActivity(*kit);
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_EQ(rows.front().text, "query 1");
  EXPECT_EQ(rows.back().text, "query 200");
}

TEST_F(ActivityTest, LongTextIsCutButItsTermsComeFromTheWhole) {
  // 299 bytes of "a", then "é" (2 bytes) across the 300-byte mark, then more.
  std::string text(299, 'a');
  // Now 301 bytes. A cut at 300 would split this character, so it is dropped whole and 299 bytes
  // remain.
  text += "\xc3\xa9";
  while (text.size() < 990)
    text += " filler";
  // The last word lies far beyond the cut, so it can appear among the terms only if they come from
  // the full text.
  text += " glacier";
  logActivity(*kit, "ask", text);
  auto rows = recentActivity(*kit);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, std::string(299, 'a') + "...");  // never half a character
  ASSERT_FALSE(rows[0].terms.empty());
  EXPECT_EQ(rows[0].terms.back(), "glacier");
}

TEST_F(ActivityTest, TextWithoutTermsWritesNull) {
  // Only filler words, so the row is kept but has no terms.
  logActivity(*kit, "search", "the of an");
  EXPECT_NE(file().find("\"terms\":null"), std::string::npos) << file();
}

TEST_F(ActivityTest, AnUndecodableFileIsStartedAfresh) {
  testkit::writeFile(tmp / "state/activity.json", "{not a list");
  EXPECT_TRUE(recentActivity(*kit).empty());
  logActivity(*kit, "search", "compass");
  auto rows = recentActivity(*kit);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "compass");
}

// 8 threads times 15 rows make 120, below the limit of 200, so a missing row can only be a lost
// update and not trimming.
TEST_F(ActivityTest, ConcurrentAppendsLoseNoRow) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; i++)
        logActivity(*kit, "search", "thread " + std::to_string(t) + " query " + std::to_string(i));
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(recentActivity(*kit).size(), 120u);
}

std::vector<activity> rowsOf(const std::vector<std::vector<std::string>>& terms) {
  std::vector<activity> out;
  for (const auto& t : terms) {
    activity a;
    a.terms = t;
    out.push_back(a);
  }
  return out;
}

TEST(TopTopics, FoldsOneSuffixAndOrdersByCountThenBytes) {
  // "berries" twice and "berry" once make 3 and come first; the rest have 1 each and follow in
  // byte order. Only one suffix goes, so "boxes" ends as "boxe", and "maps" stays whole.
  auto rows = rowsOf({{"berries", "maps"}, {"berry", "rivers"}, {"berries", "fishing", "boxes"}});
  EXPECT_EQ(topTopics(rows, 10),
            (std::vector<std::string>{"berry", "boxe", "fish", "maps", "river"}));

  rows = rowsOf({{"water", "fire", "knots"},
                 {"water", "fire", "knots"},
                 {"water", "fire", "knots"},
                 {"knots"},
                 {"knots"}});
  // "knots" counts 5; fire and water tie at 3, and byte order decides.
  EXPECT_EQ(topTopics(rows, 10), (std::vector<std::string>{"knot", "fire", "water"}));
  EXPECT_EQ(topTopics(rows, 2), (std::vector<std::string>{"knot", "fire"}));
  EXPECT_TRUE(topTopics({}, 5).empty());
}

}  // namespace
}  // namespace stash
