/*
 * Reads the local clock, turns instants into calendar dates and writes both as text for the
 * answers.
 */
#include "field/calendar.h"

#include <ctime>

#include "core/base/strf.h"
#include "core/base/timefmt.h"

namespace stash::field {

using namespace std::chrono;

year_month_day dateInstant::date() const {
  // floor rounds towards the past, also before 1970. With an offset of 3600 seconds, 23:30 UTC on
  // 19 March gives 20 March.
  return year_month_day{floor<days>(at + offset)};
}

dateInstant localNow() {
  auto now = system_clock::now();
  time_t secs = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return {now, seconds{tm.tm_gmtoff}};
}

bool almanacYear(year_month_day d) {
  int y = static_cast<int>(d.year());
  return y >= kFirstYear && y <= kLastYear;
}

std::string formatDate(year_month_day d) {
  return strf("%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
              static_cast<unsigned>(d.day()));
}

std::string formatInstant(Instant t) {
  return formatRFC3339(t, true);
}

std::string formatInstant(const std::optional<Instant>& t) {
  return t ? formatInstant(*t) : std::string(kZeroInstant);
}

}  // namespace stash::field
