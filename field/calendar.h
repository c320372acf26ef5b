#pragma once
// Calendar helpers of the field data: days read in a fixed-offset zone,
// YYYY-MM-DD dates, and instants as the answers write them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/timefmt.h"

namespace stash::field {

using Instant = std::chrono::system_clock::time_point;

// The zero instant as the answers write it.
inline constexpr const char* kZeroInstant = "0001-01-01T00:00:00Z";

// The years a date may name: the clock holds instants from 1678 to 2262,
// and the almanac reaches a year past its date.
inline constexpr int kFirstYear = 1700, kLastYear = 2200;

// An instant with the UTC offset of the zone its calendar date is read in.
struct dateInstant {
  Instant at;
  std::chrono::seconds offset{0};
  std::chrono::year_month_day date() const;
};

// Now, in the daemon's local zone.
dateInstant localNow();

// Whether the almanac can be worked out for the year of a date (dates are
// read by parseDate of core/base/timefmt.h).
bool almanacYear(std::chrono::year_month_day d);

// "2024-03-20" for a date.
std::string formatDate(std::chrono::year_month_day d);

// RFC 3339 in UTC with as many fractional digits as needed.
std::string formatInstant(Instant t);
// The same, or the zero instant when there is none.
std::string formatInstant(const std::optional<Instant>& t);

}  // namespace stash::field
