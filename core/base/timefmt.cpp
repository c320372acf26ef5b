/*
 * Turns clock instants into RFC 3339 text and back, handling whole seconds and nanoseconds apart.
 * Formatting breaks the seconds down in UTC or the local zone. Parsing checks each fixed position,
 * validates the date through parseDate, then subtracts the written offset to reach UTC. A failed
 * parse leaves the output time untouched.
 */
#include "core/base/timefmt.h"

#include <ctime>

#include "core/base/strf.h"

namespace stash {

std::string formatRFC3339(std::chrono::system_clock::time_point t, bool utc) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, so instants before 1970 can leave a negative remainder: -0.5 s
  // gives secs 0 and frac -500000000, which becomes secs -1 and frac 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::tm tm{};
  if (utc) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
  }
  std::string out = strf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac) {
    std::string digits = strf("%09ld", frac);
    // Stops before the string runs empty, because a non-zero frac has a digit other than 0;
    // "500000000" becomes "5".
    while (digits.back() == '0')
      digits.pop_back();
    out += "." + digits;
  }
  long off = utc ? 0 : tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0)
      off = -off;
    out += strf("%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

namespace {

bool digitsAt(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size())
    return false;
  out = 0;
  for (size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9')
      return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<std::chrono::year_month_day> parseDate(std::string_view s) {
  using namespace std::chrono;
  int y, m, d;
  if (s.size() != 10 || !digitsAt(s, 0, 4, y) || s[4] != '-' || !digitsAt(s, 5, 2, m) ||
      s[7] != '-' || !digitsAt(s, 8, 2, d))
    return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok())
    return std::nullopt;
  return ymd;
}

bool parseRFC3339(std::string_view s, std::chrono::system_clock::time_point& out) {
  using namespace std::chrono;
  int h, mi, sec;
  // substr clamps at the end, so a text shorter than ten characters is turned down by parseDate's
  // length check.
  auto date = parseDate(s.substr(0, 10));
  if (!date || s.size() < 20 || (s[10] != 'T' && s[10] != 't') || !digitsAt(s, 11, 2, h) ||
      s[13] != ':' || !digitsAt(s, 14, 2, mi) || s[16] != ':' || !digitsAt(s, 17, 2, sec))
    return false;
  const year_month_day ymd = *date;
  const int y = static_cast<int>(ymd.year());
  // Second 60 is let through for leap seconds, and the sum below rolls it into the next minute.
  if (h > 23 || mi > 59 || sec > 60 || y < 1678 || y > 2261)
    return false;
  size_t i = 19;
  long long nanos = 0;
  if (s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      i++;
    size_t n = i - start;
    if (n == 0 || n > 9)
      return false;
    // Pads to nine digits, so ".5" reads as 500000000 ns; k < i keeps the read inside the digits.
    for (size_t k = start; k < start + 9; k++)
      nanos = nanos * 10 + (k < i ? s[k] - '0' : 0);
  }
  long long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digitsAt(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digitsAt(s, i + 4, 2, om) || oh > 23 || om > 59)
      return false;
    // Zones ahead of UTC get a positive offset, subtracted below: 16:22:21+01:00 gives 3600 and
    // lands on 15:22:21 UTC.
    offset = (oh * 60LL + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size())
    return false;
  auto secs =
      sys_days{ymd}.time_since_epoch() + hours{h} + minutes{mi} + seconds{sec} - seconds{offset};
  out = system_clock::time_point{duration_cast<system_clock::duration>(secs) + nanoseconds{nanos}};
  return true;
}

}  // namespace stash
