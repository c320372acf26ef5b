/*
 * Checks summarizeClimate on made-up daily series and climate against a fake service. years builds
 * a series from a rule for the daily low, and the expected frost dates follow from that rule.
 * answer turns such a series into the service's JSON, so that a test can run the whole path from
 * request to saved file. The climate tests also look at the place file, because its presence
 * decides whether a later call needs the network.
 */
#include "field/climate.h"

#include <gtest/gtest.h>

#include "core/base/httpc.h"
#include "core/base/timefmt.h"
#include "field/calendar.h"
#include "field/field_testing.h"

namespace stash::field {
namespace {

using namespace std::chrono;
using namespace testing;

// Daily series over whole years; low(date) gives the day's low or none.
struct series {
  std::vector<std::string> dates;
  std::vector<std::optional<double>> highs, lows, precip;
};
// Both end years are included whole, so 1991 to 2020 gives 30 years with 8 leap days. High and
// rain are the same every day; the low alone depends on the date, and a low of none makes a gap.
template <class Low>
series years(int first, int last, Low low, double high = 25, double rain = 2) {
  series s;
  for (sys_days d = sys_days{year{first} / January / 1}; d <= sys_days{year{last} / December / 31};
       d += days{1}) {
    year_month_day ymd{d};
    s.dates.push_back(formatDate(ymd));
    s.highs.push_back(high);
    s.lows.push_back(low(ymd));
    s.precip.push_back(rain);
  }
  return s;
}

climatePlace summarize(const series& s, double lat) {
  return summarizeClimate(s.dates, s.highs, s.lows, lat, s.precip);
}

TEST(SummarizeClimate, NoDatesGiveTwelveRowsOfZeros) {
  climatePlace c = summarizeClimate({}, {}, {}, 10, {});
  ASSERT_EQ(c.monthly.size(), 12u);
  for (size_t m = 0; m < 12; m++) {
    EXPECT_EQ(c.monthly[m].month, static_cast<long long>(m + 1));
    EXPECT_EQ(c.monthly[m].tmax, 0);
    EXPECT_EQ(c.monthly[m].precip, 0);
  }
  EXPECT_TRUE(c.lastSpring.empty() && c.firstFall.empty());
  EXPECT_EQ(c.frostFreeDays, 0);
}

TEST(SummarizeClimate, TropicalPlaceHasNoFrostKeys) {
  auto s = years(
      1991, 2020, [](year_month_day) { return 21.04; }, 31.06, 3.333);
  climatePlace c = summarize(s, 1.3);
  EXPECT_EQ(c.monthly[0].tmin, 21.0);
  EXPECT_EQ(c.monthly[6].tmax, 31.1);
  EXPECT_EQ(c.monthly[0].precip, 103.3);  // 31 days of 3.333 mm, per year
  // 28 * 30 + 8 = 848 days of 3.333 mm, divided by 30 years, give 94.2.
  EXPECT_EQ(c.monthly[1].precip, 94.2);   // February, its 8 leap days included
  std::string j = json::toCompact(c);
  // Empty frost dates and a season of 0 days are left out of the JSON, so the word must not occur
  // at all.
  EXPECT_EQ(j.find("frost"), std::string::npos) << j;
}

TEST(SummarizeClimate, NorthernFrostDates) {
  // Frost until 15 April and again from 20 October, every year.
  auto s = years(1991, 2020, [](year_month_day d) -> std::optional<double> {
    auto md = unsigned(d.month()) * 100 + unsigned(d.day());
    return md <= 415 || md >= 1020 ? -3.0 : 8.0;
  });
  // 15 April is day 105 and 20 October day 293, hence 188 days. In the 8 leap years both come a
  // day later, but the value picked is the 16th of 30 sorted ones, still a common-year day.
  climatePlace c = summarize(s, 52);
  EXPECT_EQ(c.lastSpring, "04-15");
  EXPECT_EQ(c.firstFall, "10-20");
  EXPECT_EQ(c.frostFreeDays, 188);
}

TEST(SummarizeClimate, RareFrostGivesNoDates) {
  // Frost in 10 of 30 years: half the years are needed.
  auto s = years(1991, 2020, [](year_month_day d) -> std::optional<double> {
    return int(d.year()) % 3 == 0 && d.month() == January ? -1.0 : 5.0;
  });
  // The frosty years run from 1992 to 2019 in steps of three. Ten of them are fewer than the 15
  // needed for a spring date, and January frost makes no autumn entry at all.
  climatePlace c = summarize(s, 45);
  EXPECT_TRUE(c.lastSpring.empty());
  EXPECT_TRUE(c.firstFall.empty());
}

TEST(SummarizeClimate, SouthernSeasonsCountFromMidYear) {
  // Frost from 1 May to 1 October: the first frost of autumn is in May and
  // the last of spring in October.
  auto s = years(1991, 2020, [](year_month_day d) -> std::optional<double> {
    auto md = unsigned(d.month()) * 100 + unsigned(d.day());
    return md >= 501 && md <= 1001 ? -2.0 : 9.0;
  });
  // Shifted by half a year, 1 May is day 303 and 1 October day 90, which leaves 303 - 90 = 213
  // days without frost across New Year.
  climatePlace c = summarize(s, -43.5);
  EXPECT_EQ(c.lastSpring, "10-01");
  EXPECT_EQ(c.firstFall, "05-01");
  EXPECT_EQ(c.frostFreeDays, 213);
}

TEST(SummarizeClimate, GapsAndOddDatesArePassedOver) {
  std::vector<std::string> dates = {"2001-01-01", "2001-01-02", "garbage", "2001-13-01",
                                    "2001-01-03"};
  std::vector<std::optional<double>> highs = {10, std::nullopt, 99, 99, 20};
  std::vector<std::optional<double>> lows = {1};  // shorter than the dates
  // The 99s sit at the two bad dates and must stay out of the mean, which is (10 + 20) / 2 = 15.
  // Values are matched to dates by index, so the single low belongs to 1 January.
  climatePlace c = summarizeClimate(dates, highs, lows, 50, {});
  EXPECT_EQ(c.monthly[0].tmax, 15);
  EXPECT_EQ(c.monthly[0].tmin, 1);
}

// A climate API answer for the years given.
std::string answer(const series& s) {
  json::Json d = {{"time", s.dates},
                  {"temperature_2m_max", json::Json::array()},
                  {"temperature_2m_min", json::Json::array()},
                  {"precipitation_sum", json::Json::array()}};
  for (size_t i = 0; i < s.dates.size(); i++) {
    // Highs and precipitation are dereferenced unchecked, so the series must have them for every
    // day, as those built by years do; a missing low becomes null.
    d["temperature_2m_max"].push_back(*s.highs[i]);
    d["temperature_2m_min"].push_back(s.lows[i] ? json::Json(*s.lows[i]) : json::Json(nullptr));
    d["precipitation_sum"].push_back(*s.precip[i]);
  }
  return json::dumpCompact({{"latitude", 52.4},
                            {"longitude", 4.9},
                            {"utc_offset_seconds", 0},
                            {"timezone", "GMT"},
                            {"daily_units", {{"time", "iso8601"}, {"temperature_2m_max", "°C"}}},
                            {"daily", d}});
}

TEST(Climate, FetchedOnceAndKeptForThePlace) {
  FieldKit fk;
  FakeServices fakes;
  auto s = years(1991, 1992, [](year_month_day d) -> std::optional<double> {
    return d.month() == January ? -1.0 : 6.0;
  });
  fakes.on("/v1/climate", testing::reply(200, answer(s)));
  // Asked offline first, to show that no request is sent and that the failure is not kept: the
  // same call succeeds once online.
  auto offline = climate(*fk.kit, {}, 52.3702, 4.8952);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().message,
            "offline; climate normals are fetched the first time this place is seen online");
  EXPECT_EQ(fakes.count("/v1/climate"), 0);

  fk.setOnline(true);
  auto c = climate(*fk.kit, {}, 52.3702, 4.8952);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->lat, 52.3702);
  EXPECT_EQ(c->source, "Open-Meteo climate API (EC_Earth3P_HR, 1991-2020)");
  EXPECT_EQ(c->monthly[0].tmin, -1);
  Instant fetched;
  EXPECT_TRUE(parseRFC3339(c->fetched, fetched));
  auto seen = fakes.seen("/v1/climate");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query,
            "daily=temperature_2m_max%2Ctemperature_2m_min%2Cprecipitation_sum&end_date=2020-12-31"
            "&latitude=52.370&longitude=4.895&models=EC_Earth3P_HR&start_date=1991-01-01");
  EXPECT_EQ(seen[0].headers.get("User-Agent"), httpc::userAgent());
  std::string file = fk.file("state/places/52.4_4.9.json");
  // rfind from position 0 tests how the text starts. The file holds the full latitude, although
  // its name rounds it to 52.4.
  EXPECT_EQ(file.rfind("{\n \"lat\": 52.3702,", 0), 0u) << file.substr(0, 40);

  // A point in the same cell, offline: the first point's normals.
  fk.setOnline(false);
  auto again = climate(*fk.kit, {}, 52.41, 4.88);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->lat, 52.3702);
  EXPECT_EQ(fakes.count("/v1/climate"), 1);
}

TEST(Climate, BadAnswersAreErrorsAndSaveNothing) {
  struct Case {
    int status;
    std::string body, type, want;  // want: the start of the error
  };
  const Case cases[] = {
      {429, "{\"reason\":\"slow down\"}", "application/json",
       "climate api: 429 Too Many Requests {\"reason\":\"slow down\"}"},
      {200, "<html>captive portal</html>", "text/html", "climate api: "},
      {200, "{\"daily\": {\"time\": 5}}", "application/json", "climate api: cannot read"},
  };
  for (const auto& c : cases) {
    // Each case gets its own kit, so a place file saved by one could not answer for the next.
    FieldKit fk;
    FakeServices fakes;
    fk.setOnline(true);
    fakes.on("/v1/climate", testing::reply(c.status, c.body, c.type));
    auto got = climate(*fk.kit, {}, 10, 20);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().message.rfind(c.want, 0), 0u) << got.error().message;
    EXPECT_FALSE(testkit::exists(fk.dir / "state/places/10.0_20.0.json"));
  }
}

}  // namespace
}  // namespace stash::field
