#pragma once
// RFC 3339 text for instants, with as many fractional digits as needed.

#include <chrono>
#include <string>

namespace stash {

// "2026-10-28T15:22:21.5Z" (utc) or "2026-10-28T16:22:21.5+01:00" (local
// offset; "Z" when the offset is zero). Trailing zeros of the fraction are
// dropped, and the fraction with them when it is zero.
std::string formatRFC3339(std::chrono::system_clock::time_point t, bool utc);

}  // namespace stash
