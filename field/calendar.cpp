#include "field/calendar.h"

#include <ctime>

#include "core/base/strf.h"
#include "fetch/timefmt.h"

namespace stash::field {

using namespace std::chrono;

year_month_day dateInstant::date() const {
  return year_month_day{floor<days>(at + offset)};
}

dateInstant localNow() {
  auto now = system_clock::now();
  time_t secs = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return {now, seconds{tm.tm_gmtoff}};
}

std::optional<year_month_day> parseDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-')
    return std::nullopt;
  int v[3] = {0, 0, 0};
  const size_t from[3] = {0, 5, 8}, len[3] = {4, 2, 2};
  for (int k = 0; k < 3; k++) {
    for (size_t i = from[k]; i < from[k] + len[k]; i++) {
      if (s[i] < '0' || s[i] > '9')
        return std::nullopt;
      v[k] = v[k] * 10 + (s[i] - '0');
    }
  }
  year_month_day d{year{v[0]}, month{static_cast<unsigned>(v[1])},
                   day{static_cast<unsigned>(v[2])}};
  if (!d.ok())
    return std::nullopt;
  return d;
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
