#pragma once
// The activity log state/activity.json: the last 200 searches and questions,
// oldest first, so that smart sync can suggest content that matches what the
// user has been looking for.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/kit.h"

namespace stash {

inline constexpr size_t kActivityRows = 200;
inline constexpr size_t kActivityTextBytes = 300;

struct activity {
  std::string at;                  // RFC 3339, UTC
  std::string kind;                // "search" or "ask"
  std::string text;                // cut to 300 bytes plus "..." when longer
  std::vector<std::string> terms;  // of the whole text; null when none
  static constexpr auto members =
      std::tuple{json::member("at", &activity::at), json::member("kind", &activity::kind),
                 json::member("text", &activity::text), json::member("terms", &activity::terms)};
};

// Appends one row, keeping the last 200. Blank text is not logged. Failures
// are ignored: logging never fails a request. Holds the activity lock for
// the whole read-modify-write, so concurrent appends lose no row.
void logActivity(Kit& kit, std::string_view kind, std::string_view text);

// The rows, oldest first; none when the file is missing or unreadable.
// Holds the activity lock.
std::vector<activity> recentActivity(Kit& kit);

// Up to n topic words: the rows' terms with one suffix folded, most frequent
// first, equal counts in byte order.
std::vector<std::string> topTopics(const std::vector<activity>& rows, size_t n);

}  // namespace stash
