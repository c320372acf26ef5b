/*
 * Splits an instant into seconds and nanoseconds, then appends fraction and offset to the calendar
 * fields.
 */
#include "fetch/timefmt.h"

#include <ctime>

#include "core/base/strf.h"

namespace stash {

std::string formatRFC3339(std::chrono::system_clock::time_point t, bool utc) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero: -1 ns gives 0 and -1, corrected here to second -1 and
  // 999,999,999 ns.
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
    // Padding keeps leading zeros: 5,000,000 ns becomes "005000000", then "005".
    std::string digits = strf("%09ld", frac);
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
    // An offset of -12600 seconds prints "-03:30".
    out += strf("%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

}  // namespace stash
