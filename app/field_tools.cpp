/*
 * Fills the seams through which the MCP tools and the hub sync reach field functions, using small
 * lambdas that reshape arguments and results.
 */
#include "app/field_tools.h"

#include "field/almanac.h"
#include "field/brief.h"
#include "field/weather.h"
#include "mcp/tools.h"
#include "sync/sync_state.h"

namespace stash {

void connectFieldData(Kit& kit) {
  toolProviders& p = mcpProviders();
  p.weather = [](Kit& k, std::stop_token stop, bool given, double lat, double lon) {
    field::forecastAnswer a = field::weather(k, stop, given, lat, lon);
    return weatherAnswer{a.status, std::move(a.value)};
  };
  p.brief = [](Kit& k, std::stop_token stop, int tzo, double lat,
               double lon) -> Result<json::Json> { return field::brief(k, stop, tzo, lat, lon); };
  p.almanac = [](Kit& k, std::stop_token stop, std::optional<std::chrono::year_month_day> date,
                 int tzo, bool climate, double lat, double lon) -> Result<json::Json> {
    // A day the almanac cannot work out counts as no day given: today.
    field::dateInstant d = field::localNow();
    // A usable date becomes midnight UTC of that day, with zero in the second field; otherwise d
    // keeps localNow().
    if (date && field::almanacYear(*date))
      d = field::dateInstant{std::chrono::sys_days{*date}, std::chrono::seconds{0}};
    return field::almanac(k, stop, d, tzo, climate, lat, lon);
  };
  // The providers above get the kit with each call, but this seam keeps its address, so the kit
  // must stay in place.
  syncStateOf(kit).forecast = [kp = &kit](std::stop_token stop, double lat, double lon) {
    return field::weather(*kp, stop, true, lat, lon).status;
  };
}

}  // namespace stash
