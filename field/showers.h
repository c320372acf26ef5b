#pragma once
// The meteor showers of the year and which of them the almanac lists for a
// day: those active now and those that peak within the next 45 days (or
// peaked up to 3 days ago).

#include <chrono>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "field/astro.h"
#include "field/calendar.h"

namespace stash::field {

struct shower {
  std::string name;
  std::string peak;    // MM-DD
  std::string active;  // MM-DD..MM-DD
  long long zhr = 0;
  std::string radiant;
  static constexpr auto members =
      std::tuple{json::member("name", &shower::name), json::member("peak", &shower::peak),
                 json::member("active", &shower::active), json::member("zhr", &shower::zhr),
                 json::member("radiant", &shower::radiant)};
};

// The fixed table of 12 showers, in calendar order of their peaks.
const std::vector<shower>& meteorShowers();

// Whether today (MM-DD) lies in an active period "MM-DD..MM-DD", which may
// span the new year. A period of any other length is never active.
bool inRange(std::string_view active, std::string_view today);

// The showers listed for day D, in table order, each as {name, peak
// (YYYY-MM-DD), zhr, radiant, active_now, moon_at_peak}; null when none.
json::Json showersFor(const dateInstant& d);

}  // namespace stash::field
