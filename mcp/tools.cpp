/*
 * Runs a named tool and wraps its outcome as a text result. callTool is the way in: search,
 * articles, ask and status are called directly, while maps, weather, brief and almanac go through
 * the functions in mcpProviders, which may be unset. The argument readers treat a value of the
 * wrong type as absent, so each tool applies its own default. Failed operations become results
 * marked isError.
 */
#include "mcp/tools.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/base/strf.h"
#include "core/base/timefmt.h"
#include "core/settings.h"
#include "core/status.h"
#include "library/article.h"
#include "library/search.h"
#include "mcp/tool_ask.h"

namespace stash {

namespace {

// The argument of exactly this name; of repeats, the last.
const json::Node* arg(const json::Node& args, std::string_view name) {
  const json::Node* found = nullptr;
  for (const auto& [k, v] : args.members)
    if (k == name)
      found = &v;
  return found;
}

json::Json searchLibrary(Kit& kit, std::stop_token stop, const json::Node& args) {
  std::string query = textArg(args, "query");
  if (query.empty())
    return toolText("query is required", true);
  auto limit = intArg(args, "limit");
  // Absent, zero and negative limits all give 10. So does 0.5, which intArg truncates to 0.
  int n = limit && *limit > 0 ? *limit : 10;
  auto hits = search(kit, stop, query, n);
  // Finding nothing is a normal answer, not a tool error.
  if (hits.empty())
    return toolText("No results for " + query);
  // Cuts scores to three decimals without rounding: 1.2349 becomes 1234 after scaling and
  // truncation, then 1.234.
  for (auto& h : hits)
    h.score = std::trunc(h.score * 1000) / 1000;
  return toolText(json::encode(hits));
}

json::Json readArticle(Kit& kit, std::stop_token stop, const json::Node& args) {
  auto maxChars = intArg(args, "max_chars");
  long long limit = maxChars && *maxChars > 0 ? *maxChars : 20000;
  auto a = article(kit, stop, textArg(args, "zim"), textArg(args, "path"), limit);
  if (!a)
    return toolText(a.error().message, true);
  std::string text = strf("# %s\n(zim: %s, path: %s, url: %s)\n", a->title.c_str(), a->zim.c_str(),
                          a->path.c_str(), a->url.c_str());
  if (!a->note.empty())
    text += "Note: " + a->note + "\n";
  text += "\n" + a->text;
  if (a->truncated)
    text += "\n\n[truncated]";
  return toolText(text);
}

json::Json notAvailable(const char* feature) {
  return toolText(std::string(feature) + " is not available yet in this build", true);
}

json::Json rendered(const Result<json::Json>& r) {
  if (!r)
    return toolText(r.error().message, true);
  return toolText(*r);
}

struct place {
  double lat = 0, lon = 0;
};

// The client's lat/lon, or the home place when either is missing.
std::optional<place> placeArg(Kit& kit, const json::Node& args) {
  // Coordinates count only as a pair. A lone lat is dropped and not combined with the home
  // longitude, which would name a place nobody meant.
  auto lat = numberArg(args, "lat"), lon = numberArg(args, "lon");
  if (lat && lon)
    return place{*lat, *lon};
  Config cfg = loadConfig(kit);
  if (!cfg.home)
    return std::nullopt;
  return place{cfg.home->lat, cfg.home->lon};
}

}  // namespace

toolProviders& mcpProviders() {
  static toolProviders p;
  return p;
}

std::string textArg(const json::Node& args, std::string_view name) {
  const json::Node* v = arg(args, name);
  return v && v->isString() ? v->text : std::string();
}

std::optional<double> numberArg(const json::Node& args, std::string_view name) {
  const json::Node* v = arg(args, name);
  if (!v)
    return std::nullopt;
  double d = 0;
  if (v->type == json::Node::Type::integer) {
    d = static_cast<double>(v->integer);
  } else if (v->type == json::Node::Type::unsignedInt) {
    d = static_cast<double>(v->unsignedInt);
  } else if (v->type == json::Node::Type::number) {
    d = v->number;
  } else if (v->isString()) {
    // Reads the number at the start of the text: " -.5 km" gives -0.5, while "km 5" counts as
    // absent.
    const char* s = v->text.c_str();
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r')
      s++;
    // Decimal only: strtod would also take hexadecimal forms.
    const char* p = s;
    if (*p == '+' || *p == '-')
      p++;
    // Demands a digit, or a point followed by one, after the optional sign. This turns away "inf"
    // and "nan", which strtod would accept.
    if (!((*p >= '0' && *p <= '9') || (*p == '.' && p[1] >= '0' && p[1] <= '9')))
      return std::nullopt;
    // "0x10" reads as 0, the decimal number before the x, where strtod could give 16.
    if (*p == '0' && (p[1] == 'x' || p[1] == 'X'))
      return 0.0;
    char* end = nullptr;
    d = std::strtod(s, &end);
    if (end == s)
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Catches overflow too: strtod turns "1e999" into infinity, which then counts as absent.
  if (!std::isfinite(d))
    return std::nullopt;
  return d;
}

std::optional<int> intArg(const json::Node& args, std::string_view name) {
  auto d = numberArg(args, name);
  if (!d)
    return std::nullopt;
  // The range is checked before the cast because converting an out-of-range double to int is
  // undefined: 3e9 gives 2147483647, and -2.7 gives -2.
  double t = std::trunc(*d);
  if (t > INT_MAX)
    return INT_MAX;
  if (t < INT_MIN)
    return INT_MIN;
  return static_cast<int>(t);
}

json::Json toolText(const json::Json& value, bool isError) {
  json::Json item = json::Json::object();
  item["type"] = "text";
  // A string goes in as it is, since dumping it would add quotes and escapes. Other values are
  // dumped because the text field must hold a string.
  item["text"] = value.is_string() ? value : json::Json(json::dumpIndented(value));
  json::Json r = json::Json::object();
  r["content"] = json::Json::array({std::move(item)});
  if (isError)
    r["isError"] = true;
  return r;
}

json::Json callTool(Kit& kit, std::stop_token stop, std::string_view name, const json::Node& args) {
  const toolProviders& ops = mcpProviders();
  if (name == "search_library")
    return searchLibrary(kit, stop, args);
  if (name == "read_article")
    return readArticle(kit, stop, args);
  if (name == "ask")
    return askTool(kit, stop, args);
  if (name == "kit_status")
    return toolText(status(kit));
  if (name == "list_maps") {
    // Calling an empty std::function throws bad_function_call, so each provider is tested before
    // use.
    if (!ops.listMaps)
      return notAvailable("offline maps");
    return rendered(ops.listMaps(kit));
  }
  if (name == "weather") {
    if (!ops.weather)
      return notAvailable("the weather forecast");
    auto lat = numberArg(args, "lat"), lon = numberArg(args, "lon");
    // Unlike brief and almanac, weather doesn't look up the home place here. With either
    // coordinate missing the flag is false, and the zeros that stand in must not be read as a
    // position.
    weatherAnswer a = ops.weather(kit, stop, lat && lon, lat.value_or(0), lon.value_or(0));
    // The value is passed on whatever the status, so a failed forecast still shows its record,
    // marked as an error.
    return toolText(a.value, a.status != 200);
  }
  if (name == "brief" || name == "almanac") {
    const bool brief = name == "brief";
    if (brief && !ops.brief)
      return notAvailable("the situation brief");
    if (!brief && !ops.almanac)
      return notAvailable("the almanac");
    // Looked up only after the provider check, so an unavailable feature is reported before a
    // missing place.
    auto at = placeArg(kit, args);
    if (!at)
      return toolText("lat and lon are required (no home place set)", true);
    if (brief)
      return rendered(ops.brief(kit, stop, 0, at->lat, at->lon));
    // The 0 is the time-zone offset, so no shift from Greenwich, and true asks for climate
    // normals.
    return rendered(
        ops.almanac(kit, stop, parseDate(textArg(args, "date")), 0, true, at->lat, at->lon));
  }
  return toolText("unknown tool: " + std::string(name), true);
}

}  // namespace stash
