#include "field/astro.h"

#include <gtest/gtest.h>

#include <cmath>

#include "field/calendar.h"

namespace stash::field {
namespace {

using namespace std::chrono;

Instant at(sys_days day, hours h = hours{0}) {
  return Instant{day} + h;
}

TEST(Astro, JulianDates) {
  EXPECT_EQ(toJulian(Instant{}), 2440587.5);
  EXPECT_EQ(toDays(at(2000y / January / 1, hours{12})), 0);
  // Whole milliseconds: a fraction below one does not move the date.
  EXPECT_EQ(toJulian(Instant{} + 999us), toJulian(Instant{}));
  EXPECT_EQ(toJulian(Instant{} - 1us), toJulian(Instant{} - 1ms));
  EXPECT_EQ(fromJulian(2451545), at(2000y / January / 1, hours{12}));
  // Rounded to the nearest millisecond, alike on both sides of zero.
  EXPECT_EQ(fromJulian(2440587.5 + 1.4 / 86400000), Instant{} + 1ms);
  EXPECT_EQ(fromJulian(2440587.5 + 1.6 / 86400000), Instant{} + 2ms);
  EXPECT_EQ(fromJulian(2440587.5 - 1.6 / 86400000), Instant{} - 2ms);
}

// Amsterdam on the June solstice of 2024, for a client two hours east of
// Greenwich: the day runs from 22:00 UTC. Values the formulas give (an
// independent transcription in tests/js agrees with them to the nanosecond).
TEST(Astro, SunAndMoonOfADay) {
  Instant midnight = at(2024y / June / 20, hours{22}), noon = midnight + hours{12};
  auto sun = sunTimes(noon, 52.37, 4.89);
  EXPECT_EQ(formatInstant(sun.at("sunrise")), "2024-06-21T03:19:23.04Z");
  EXPECT_EQ(formatInstant(sun.at("sunset")), "2024-06-21T20:07:41.605Z");
  EXPECT_EQ(formatInstant(sun.at("solar_noon")), "2024-06-21T11:43:32.323Z");
  EXPECT_EQ(formatInstant(sun.at("nadir")), "2024-06-20T23:43:32.323Z");
  EXPECT_EQ(formatInstant(sun.at("civil_dawn")), "2024-06-21T02:29:31.867Z");
  EXPECT_EQ(formatInstant(sun.at("golden_hour")), "2024-06-21T19:11:49.721Z");
  // Amsterdam's midsummer night never gets astronomically dark.
  EXPECT_FALSE(sun.contains("astronomical_dawn"));
  EXPECT_FALSE(sun.contains("astronomical_dusk"));
  EXPECT_EQ(sun.size(), 10u);

  moonRiseSet m = moonTimes(midnight, 52.37, 4.89);
  ASSERT_TRUE(m.rise && m.set);
  EXPECT_EQ(formatInstant(*m.rise), "2024-06-21T20:24:26.550663955Z");
  EXPECT_EQ(formatInstant(*m.set), "2024-06-21T01:57:34.860167816Z");
  EXPECT_FALSE(m.alwaysUp || m.alwaysDown);

  moonLight light = moonIllumination(noon);
  EXPECT_NEAR(light.fraction, 0.993, 0.0005);
  EXPECT_NEAR(light.phase, 0.473, 0.0005);
  EXPECT_EQ(formatInstant(*nextPhase(noon, 0.5)), "2024-06-22T03:00:00Z");
  EXPECT_EQ(formatInstant(*nextPhase(noon, 0)), "2024-07-05T19:00:00Z");
}

TEST(Astro, PolarDayAndNight) {
  // Longyearbyen: midnight sun in June, polar night in December.
  auto june = sunTimes(at(2024y / June / 21, hours{12}), 78.22, 15.65);
  EXPECT_FALSE(june.contains("sunrise"));
  EXPECT_FALSE(june.contains("civil_dawn"));
  EXPECT_FALSE(june.contains("golden_hour"));  // never below 11°
  EXPECT_GT(sunAltitude(at(2024y / June / 21, hours{12}), 78.22, 15.65), 0);
  // Tromsø's midnight sun still dips below 6°: a golden hour without sunset.
  auto tromso = sunTimes(at(2024y / June / 21, hours{12}), 69.65, 18.96);
  EXPECT_FALSE(tromso.contains("sunset"));
  EXPECT_TRUE(tromso.contains("golden_hour"));
  EXPECT_TRUE(tromso.contains("golden_hour_end"));
  auto december = sunTimes(at(2024y / December / 21, hours{12}), 78.22, 15.65);
  EXPECT_FALSE(december.contains("sunrise"));
  EXPECT_FALSE(december.contains("golden_hour"));
  EXPECT_TRUE(december.contains("solar_noon"));
  EXPECT_LT(sunAltitude(at(2024y / December / 21, hours{12}), 78.22, 15.65), 0);
}

TEST(Astro, MoonThatNeitherRisesNorSets) {
  // Near the pole the moon stays above or below the horizon for days; over
  // a month both happen.
  bool up = false, down = false;
  for (int d = 0; d < 30; d++) {
    moonRiseSet m = moonTimes(at(sys_days{2024y / January / 1} + days{d}), 89.5, 0);
    if (!m.rise && !m.set) {
      EXPECT_NE(m.alwaysUp, m.alwaysDown);
      up = up || m.alwaysUp;
      down = down || m.alwaysDown;
    } else {
      EXPECT_FALSE(m.alwaysUp || m.alwaysDown);
    }
  }
  EXPECT_TRUE(up);
  EXPECT_TRUE(down);
}

TEST(Astro, PhaseNames) {
  struct Case {
    double p;
    const char* want;
  };
  const Case cases[] = {{0, "New moon"},
                        {0.0338, "New moon"},
                        {0.0339, "Waxing crescent"},
                        {0.25, "First quarter"},
                        {0.4, "Waxing gibbous"},
                        {0.5, "Full moon"},
                        {0.6, "Waning gibbous"},
                        {0.75, "Last quarter"},
                        {0.9, "Waning crescent"},
                        {0.9661, "Waning crescent"},
                        {0.9662, "New moon"}};
  for (const auto& c : cases)
    EXPECT_STREQ(phaseName(c.p), c.want) << c.p;
}

TEST(Astro, SeasonsNearThePublishedInstants) {
  // Published instants of 2024 (UTC); the mean formula with its fixed 69
  // seconds of dynamical time stays within a minute of them.
  auto s = seasons(2024);
  EXPECT_EQ(formatInstant(s.at("march_equinox")), "2024-03-20T03:06:35.314Z");
  struct Case {
    const char* name;
    Instant published;
  };
  const Case cases[] = {
      {"march_equinox", at(2024y / March / 20, hours{3}) + 6min + 21s},
      {"june_solstice", at(2024y / June / 20, hours{20}) + 50min + 56s},
      {"september_equinox", at(2024y / September / 22, hours{12}) + 43min + 40s},
      {"december_solstice", at(2024y / December / 21, hours{9}) + 20min + 34s},
  };
  for (const auto& c : cases)
    EXPECT_LT(abs(s.at(c.name) - c.published), 1min) << c.name;
}

}  // namespace
}  // namespace stash::field
