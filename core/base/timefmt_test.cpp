/*
 * Pins the text form of one fixed UTC instant with different fractions, then runs a table of
 * accepted and rejected texts through the parser. A round trip at nanosecond precision and
 * leap-day checks on parseDate follow. Expected instants are built from chrono literals, so they
 * do not rest on the formatter.
 */
#include "core/base/timefmt.h"

#include <gtest/gtest.h>

namespace stash {
namespace {

TEST(FormatRFC3339, TrimsTheFraction) {
  using namespace std::chrono;
  sys_days day = 2026y / 10 / 28;
  auto t = day + 15h + 22min + 21s;
  EXPECT_EQ(formatRFC3339(t + 500ms, true), "2026-10-28T15:22:21.5Z");
  EXPECT_EQ(formatRFC3339(t, true), "2026-10-28T15:22:21Z");
  EXPECT_EQ(formatRFC3339(t + 1ns, true), "2026-10-28T15:22:21.000000001Z");
}

TEST(ParseRFC3339, Forms) {
  using namespace std::chrono;
  const system_clock::time_point t = sys_days{2026y / 10 / 28} + 15h + 22min + 21s;
  struct Case {
    const char* text;
    std::optional<system_clock::time_point> want;
  };
  // The offset rows lead back to the same second: 09:52:21 at -05:30 is 15:22:21 UTC. Among the
  // rejected rows are ten fraction digits, one past the limit, and a missing zone.
  const Case cases[] = {
      {"2026-10-28T15:22:21Z", t},
      {"2026-10-28T15:22:21.5Z", t + 500ms},
      {"2026-10-28t15:22:21.000000001z", t + 1ns},
      {"2026-10-28T16:22:21+01:00", t},
      {"2026-10-28T09:52:21.25-05:30", t + 250ms},
      {"2026-10-28 15:22:21Z", std::nullopt},
      {"2026-02-30T15:22:21Z", std::nullopt},
      {"2026-10-28T15:22:21.0000000001Z", std::nullopt},
      {"2026-10-28T15:22:21", std::nullopt},
      {"2026-10-28T15:22:21Zx", std::nullopt},
      {"2026-10-28T25:22:21Z", std::nullopt},
      {"9999-01-01T00:00:00Z", std::nullopt},  // past what the clock holds
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    system_clock::time_point got;
    bool ok = parseRFC3339(c.text, got);
    EXPECT_EQ(ok, c.want.has_value()) << c.text;
    // Compares only when both sides hold a value, so a wrong verdict is not followed by a read of
    // an empty want.
    if (ok && c.want) {
      EXPECT_EQ(got, *c.want) << c.text;
    }
  }
  system_clock::time_point back;
  ASSERT_TRUE(parseRFC3339(formatRFC3339(t + 123456789ns, true), back));
  EXPECT_EQ(back, t + 123456789ns);
  EXPECT_EQ(parseDate("2024-02-29"), 2024y / February / 29);
  EXPECT_FALSE(parseDate("2023-02-29"));
  EXPECT_FALSE(parseDate("2024-2-29"));
}

}  // namespace
}  // namespace stash
