#include "app/field_tools.h"

#include "field/almanac.h"
#include "field/brief.h"
#include "field/weather.h"
#include "mcp/tools.h"

namespace stash {

void provideFieldTools() {
  toolProviders& p = mcpProviders();
  p.weather = [](Kit& kit, std::stop_token stop, bool given, double lat, double lon) {
    field::forecastAnswer a = field::weather(kit, stop, given, lat, lon);
    return weatherAnswer{a.status, std::move(a.value)};
  };
  p.brief = [](Kit& kit, std::stop_token stop, int tzo, double lat,
               double lon) -> Result<json::Json> { return field::brief(kit, stop, tzo, lat, lon); };
  p.almanac = [](Kit& kit, std::stop_token stop, std::optional<std::chrono::year_month_day> date,
                 int tzo, bool climate, double lat, double lon) -> Result<json::Json> {
    // A day the almanac cannot work out counts as no day given: today.
    field::dateInstant d = field::localNow();
    if (date && field::almanacYear(*date))
      d = field::dateInstant{std::chrono::sys_days{*date}, std::chrono::seconds{0}};
    return field::almanac(kit, stop, d, tzo, climate, lat, lon);
  };
}

}  // namespace stash
