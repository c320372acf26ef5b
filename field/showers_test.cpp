#include "field/showers.h"

#include <gtest/gtest.h>

namespace stash::field {
namespace {

using namespace std::chrono;

dateInstant dayUTC(year_month_day d) {
  return {Instant{sys_days{d}}, seconds{0}};
}

TEST(Showers, ActivePeriods) {
  EXPECT_TRUE(inRange("12-28..01-12", "12-30"));
  EXPECT_TRUE(inRange("12-28..01-12", "01-12"));
  EXPECT_FALSE(inRange("12-28..01-12", "01-13"));
  EXPECT_TRUE(inRange("07-17..08-24", "07-17"));
  EXPECT_FALSE(inRange("07-17..08-24", "08-25"));
  EXPECT_FALSE(inRange("07-17..8-24", "07-20"));  // not 12 characters
}

TEST(Showers, WhichAreListed) {
  struct Case {
    year_month_day day;
    const char* name;
    const char* peak;  // nullptr: not listed
    bool active;
  };
  const Case cases[] = {
      // Five days after the peak, still active: this year's peak.
      {2024y / January / 8, "Quadrantids", "2024-01-03", true},
      // Active across the new year: next year's peak.
      {2024y / December / 30, "Quadrantids", "2025-01-03", true},
      // Over, but the peak is only 3 days back.
      {2024y / October / 11, "Draconids", "2024-10-08", false},
      // A day later it moves to next year, more than 45 days ahead.
      {2024y / October / 12, "Draconids", nullptr, false},
      // Peaks within 45 days are listed before they begin.
      {2024y / July / 1, "Perseids", "2024-08-12", false},
  };
  for (const auto& c : cases) {
    json::Json got = showersFor(dayUTC(c.day));
    const json::Json* row = nullptr;
    if (got.is_array())
      for (const auto& s : got)
        if (s["name"] == c.name)
          row = &s;
    if (!c.peak) {
      EXPECT_EQ(row, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ((*row)["peak"], c.peak) << c.name;
    EXPECT_EQ((*row)["active_now"], c.active) << c.name;
    EXPECT_TRUE((*row)["moon_at_peak"].is_string());
    EXPECT_EQ((*row)["zhr"].is_number_integer(), true);
  }
}

TEST(Showers, NoneInMidFebruaryIsNull) {
  EXPECT_TRUE(showersFor(dayUTC(2024y / February / 15)).is_null());
}

TEST(Showers, TheDayIsReadInItsOwnZone) {
  // 23:30 UTC on 10 October is the Draconids' last active day in UTC, and
  // already 11 October two hours east of Greenwich.
  Instant late = Instant{sys_days{2024y / October / 10}} + 23h + 30min;
  auto draconids = [](const json::Json& j) {
    for (const auto& s : j)
      if (s["name"] == "Draconids")
        return s;
    return json::Json();
  };
  EXPECT_EQ(draconids(showersFor({late, seconds{0}}))["active_now"], true);
  EXPECT_EQ(draconids(showersFor({late, hours{2}}))["active_now"], false);
}

}  // namespace
}  // namespace stash::field
