/*
 * Picks the meteor showers to list for a day and gives each its peak date and the moon at that
 * peak. showersFor turns the day into MM-DD, tests it against each table row's active period with
 * inRange, then settles which year's peak is meant. That year must be settled first, since both
 * the 45-day limit and the printed date depend on it.
 */
#include "field/showers.h"

#include "core/base/strf.h"

namespace stash::field {

using namespace std::chrono;

const std::vector<shower>& meteorShowers() {
  static const std::vector<shower> table = {
      {"Quadrantids", "01-03", "12-28..01-12", 110, "Bootes"},
      {"Lyrids", "04-22", "04-14..04-30", 18, "Lyra"},
      {"Eta Aquariids", "05-06", "04-19..05-28", 50, "Aquarius"},
      {"Southern Delta Aquariids", "07-30", "07-12..08-23", 25, "Aquarius"},
      {"Perseids", "08-12", "07-17..08-24", 100, "Perseus"},
      {"Draconids", "10-08", "10-06..10-10", 10, "Draco"},
      {"Orionids", "10-21", "10-02..11-07", 20, "Orion"},
      {"Southern Taurids", "11-05", "09-10..11-20", 5, "Taurus"},
      {"Northern Taurids", "11-12", "10-20..12-10", 5, "Taurus"},
      {"Leonids", "11-17", "11-06..11-30", 15, "Leo"},
      {"Geminids", "12-14", "12-04..12-17", 150, "Gemini"},
      {"Ursids", "12-22", "12-17..12-26", 10, "Ursa Minor"},
  };
  return table;
}

bool inRange(std::string_view active, std::string_view today) {
  if (active.size() != 12)
    return false;
  // Zero-padded MM-DD strings sort like dates, so string comparison is enough. A start after the
  // end means the period crosses the new year: for 12-28..01-12, 12-30 passes the first test and
  // 01-12 the second.
  std::string_view start = active.substr(0, 5), end = active.substr(7);
  if (start > end)
    return today >= start || today <= end;
  return start <= today && today <= end;
}

json::Json showersFor(const dateInstant& d) {
  year_month_day ymd = d.date();
  std::string today =
      strf("%02u-%02u", static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  int y = static_cast<int>(ymd.year());
  json::Json out = json::Json::array();
  for (const auto& s : meteorShowers()) {
    auto two = [&](size_t at) {
      return static_cast<unsigned>((s.peak[at] - '0') * 10 + (s.peak[at + 1] - '0'));
    };
    unsigned pm = two(0), pd = two(3);
    auto peakOf = [&](int year) { return sys_days{std::chrono::year{year} / pm / pd}; };
    int peakYear = y;
    Instant p = peakOf(peakYear);
    bool active = inRange(s.active, today);
    // A peak over 3 days back gives way to next year's, unless the shower is still active and the
    // peak is under 60 days old. On 8 January the Quadrantids keep their peak of 5 days ago; on 30
    // December that peak is almost a year old, so the coming one counts.
    if (p < d.at - days{3}) {
      if (!(active && d.at - p < days{60}))
        p = peakOf(++peakYear);
    }
    if (!active && !(p - d.at < days{45}))
      continue;
    json::Json o = json::Json::object();
    o["active_now"] = active;
    // p is midnight UTC of the peak date, so the moon is taken at noon UTC.
    o["moon_at_peak"] = phaseName(moonIllumination(p + hours{12}).phase);
    o["name"] = s.name;
    o["peak"] = strf("%04d-%s", peakYear, s.peak.c_str());
    o["radiant"] = s.radiant;
    o["zhr"] = s.zhr;
    out.push_back(std::move(o));
  }
  if (out.empty())
    return nullptr;
  return out;
}

}  // namespace stash::field
