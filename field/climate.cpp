/*
 * Turns daily highs, lows and precipitation into monthly normals and typical frost dates, and
 * keeps the result in one file per place. climate returns that file when it can be read; otherwise
 * it goes online, fetches the series, hands it to summarizeClimate and saves the outcome.
 * summarizeClimate passes over the days once, collecting sums per month and frost days per season
 * year, from which typicalDay picks the dates. Southern days are counted from mid-year in that
 * pass and turned back only when the dates are written.
 */
#include "field/climate.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "core/base/fs.h"
#include "core/base/httpc.h"
#include "core/base/strf.h"
#include "core/online.h"
#include "field/calendar.h"
#include "field/services.h"

namespace stash::field {

namespace {

using namespace std::chrono;

constexpr auto kClimateTimeout = seconds(30);
constexpr size_t kErrorBodyLimit = 2048;
constexpr size_t kClimateBodyLimit = 64u << 20;

// The answer's daily series.
struct climateDaily {
  std::vector<std::string> time;
  // Optional, so that a missing reading stays distinct from 0 °C, which would count as frost.
  std::vector<std::optional<double>> tmax, tmin, precip;
  static constexpr auto members =
      std::tuple{json::member("time", &climateDaily::time),
                 json::member("temperature_2m_max", &climateDaily::tmax),
                 json::member("temperature_2m_min", &climateDaily::tmin),
                 json::member("precipitation_sum", &climateDaily::precip)};
};
struct climateAnswer {
  climateDaily daily;
  static constexpr auto members = std::tuple{json::member("daily", &climateAnswer::daily)};
};

double round1(double v) {
  return std::round(v * 10) / 10;
}

std::optional<double> at(const std::vector<std::optional<double>>& v, size_t i) {
  return i < v.size() ? v[i] : std::nullopt;
}

// MM-DD of a day counted from 1 January of a common year.
std::string dayText(int d) {
  year_month_day ymd{sys_days{2001y / January / 1} + days{d - 1}};
  return strf("%02u-%02u", static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// The typical day of a set of season years: the upper middle one, when at
// least half of the years have one.
std::optional<int> typicalDay(const std::map<int, int>& bySeason, int half) {
  int k = static_cast<int>(bySeason.size());
  // With 30 years half is 15, so 14 seasons with frost give no date. k < 1 is tested as well
  // because a single year makes half 0, and an empty ds has no element to return.
  if (k < 1 || k < half)
    return std::nullopt;
  std::vector<int> ds;
  for (const auto& [s, d] : bySeason)
    ds.push_back(d);
  std::sort(ds.begin(), ds.end());
  return ds[static_cast<size_t>(k / 2)];
}

}  // namespace

std::string placeFile(const Kit& kit, double lat, double lon) {
  // One decimal makes the cell: the points 52.3702, 4.8952 and 52.41, 4.88 both give
  // 52.4_4.9.json.
  return kit.root + "/state/places/" + strf("%.1f_%.1f", lat, lon) + ".json";
}

climatePlace summarizeClimate(const std::vector<std::string>& dates,
                              const std::vector<std::optional<double>>& highs,
                              const std::vector<std::optional<double>>& lows, double lat,
                              const std::vector<std::optional<double>>& precip) {
  double hiSum[13] = {}, loSum[13] = {}, prSum[13] = {};
  int hiCount[13] = {}, loCount[13] = {};
  std::set<int> years;
  std::map<int, int> spring, autumn;  // season year → day
  const bool south = lat < 0;
  for (size_t i = 0; i < dates.size(); i++) {
    auto date = parseDate(dates[i]);
    if (!date)
      continue;
    int y = static_cast<int>(date->year());
    unsigned m = static_cast<unsigned>(date->month());
    years.insert(y);
    if (auto h = at(highs, i)) {
      hiSum[m] += *h;
      hiCount[m]++;
    }
    if (auto p = at(precip, i))
      prSum[m] += *p;
    auto l = at(lows, i);
    if (!l)
      continue;
    loSum[m] += *l;
    loCount[m]++;
    if (*l > 0)
      continue;
    int d = static_cast<int>((sys_days{*date} - sys_days{date->year() / January / 1}).count()) + 1;
    int s = y;
    // Shifted by half a year so the southern cold season sits mid-year.
    if (south) {
      if (m >= 7)
        s = y + 1;
      // 1 May, day 121, becomes 303 and counts as autumn; 1 October, day 274, becomes 456 % 366 =
      // 90 and counts as spring of season y + 1.
      d = (d + 182) % 366;
    }
    // Up to day 181 a frost belongs to spring, where the latest of the season is kept; after it to
    // autumn, where the earliest is kept. emplace leaves an existing entry alone and returns it,
    // so that min and max can update it in place.
    if (d > 181) {
      auto [it, fresh] = autumn.emplace(s, d);
      if (!fresh)
        it->second = std::min(it->second, d);
    } else {
      auto [it, fresh] = spring.emplace(s, d);
      if (!fresh)
        it->second = std::max(it->second, d);
    }
  }
  const int nYears = years.empty() ? 1 : static_cast<int>(years.size());
  climatePlace out;
  for (unsigned m = 1; m <= 12; m++) {
    monthNormal n;
    n.month = m;
    n.tmax = hiCount[m] ? round1(hiSum[m] / hiCount[m]) : 0;
    n.tmin = loCount[m] ? round1(loSum[m] / loCount[m]) : 0;
    // Divided by years, not by days, because the normal is a monthly total: 31 days of 3.333 mm
    // every January give 103.3. nYears is at least 1, so empty input gives 0 here.
    n.precip = round1(prSum[m] / nYears);
    out.monthly.push_back(n);
  }
  // Undoes the southern shift, since 182 + 184 = 366: day 303 gives 487 % 366 = 121, which is 1
  // May again.
  auto unshift = [&](int d) { return south ? (d + 184) % 366 : d; };
  auto last = typicalDay(spring, nYears / 2), first = typicalDay(autumn, nYears / 2);
  if (last)
    out.lastSpring = dayText(unshift(*last));
  if (first)
    out.firstFall = dayText(unshift(*first));
  // Taken from the days before unshift, so a southern season that runs across New Year stays
  // positive: 303 - 90 = 213.
  if (last && first)
    out.frostFreeDays = *first - *last;
  return out;
}

Result<climatePlace> climate(Kit& kit, std::stop_token stop, double lat, double lon) {
  const std::string file = placeFile(kit, lat, lon);
  if (auto text = fsx::readFile(file)) {
    // The age of a saved file is not checked. One that does not decode is passed over and written
    // anew once a fetch succeeds.
    if (auto saved = json::read<climatePlace>(*text))
      return *saved;
  }
  if (!online(kit))
    return fail(ErrorKind::network,
                "offline; climate normals are fetched the first time this place is seen online");
  httpc::Request req;
  req.url = serviceBase(service::climate) + "/v1/climate?" +
            formQuery({{"latitude", strf("%.3f", lat)},
                       {"longitude", strf("%.3f", lon)},
                       {"start_date", "1991-01-01"},
                       {"end_date", "2020-12-31"},
                       {"models", "EC_Earth3P_HR"},
                       {"daily", "temperature_2m_max,temperature_2m_min,precipitation_sum"}});
  req.headers.set("Accept", "application/json");
  req.deadline = httpc::Clock::now() + kClimateTimeout;
  req.stop = stop;
  auto resp = kit.httpc->open(req);
  if (!resp)
    return fail(resp.error());
  if ((*resp)->status != 200) {
    auto body = (*resp)->readUpTo(kErrorBodyLimit);
    return fail(ErrorKind::other, strf("climate api: %s %s", (*resp)->statusLine().c_str(),
                                       body.value_or("").c_str()));
  }
  auto body = (*resp)->readUpTo(kClimateBodyLimit);
  if (!body)
    return fail(body.error());
  auto answer = json::read<climateAnswer>(*body);
  if (!answer)
    return fail(wrap(answer.error(), "climate api"));
  const climateDaily& d = answer->daily;
  // Reached only with a decoded answer, so a failed fetch leaves no file behind that later calls
  // would return.
  climatePlace place = summarizeClimate(d.time, d.tmax, d.tmin, lat, d.precip);
  place.lat = lat;
  place.lon = lon;
  place.fetched = formatInstant(system_clock::now());
  place.source = kClimateSource;
  (void)fsx::writeFileAtomic(file, json::dumpIndented(json::encode(place), 1));
  return place;
}

}  // namespace stash::field
