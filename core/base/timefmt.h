#pragma once
// RFC 3339 text for instants, with as many fractional digits as needed.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace stash {

// "2026-10-28T15:22:21.5Z" (utc) or "2026-10-28T16:22:21.5+01:00" (local
// offset; "Z" when the offset is zero). Trailing zeros of the fraction are
// dropped, and the fraction with them when it is zero.
std::string formatRFC3339(std::chrono::system_clock::time_point t, bool utc);

// A valid calendar date written YYYY-MM-DD (four, two and two digits);
// none for anything else.
std::optional<std::chrono::year_month_day> parseDate(std::string_view text);

// Reads "2026-10-28T15:22:21.5Z" or "...+01:00" (fraction optional, up to
// nanoseconds). False for anything else, and for instants the clock cannot
// hold (about 1678 to 2262).
bool parseRFC3339(std::string_view text, std::chrono::system_clock::time_point& out);

}  // namespace stash
