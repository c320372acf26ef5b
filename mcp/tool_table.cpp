// The tool table as clients see it in tools/list.

#include <initializer_list>
#include <string>

#include "mcp/tools.h"

namespace stash {

namespace {

// One argument of a tool. kLat, for example, becomes "lat": {"type": "number", "description":
// "Latitude"} in the schema.
struct prop {
  const char* name;
  const char* type;
  std::string description;
};

// Builds one table entry with its JSON schema and hints. The two flags are neighbours of the same
// type, so swapping them compiles without complaint: readOnly comes first, then openWorld.
json::Json tool(const char* name, const char* title, const char* description,
                std::initializer_list<prop> props, std::initializer_list<const char*> required,
                bool readOnly, bool openWorld) {
  // Starts as an explicit object so that a tool without arguments lists "properties": {} and not
  // null.
  json::Json properties = json::Json::object();
  for (const auto& p : props)
    properties[p.name] = {{"type", p.type}, {"description", p.description}};
  json::Json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  // The key is left out altogether when no argument is required, as for list_maps.
  if (required.size() > 0) {
    json::Json req = json::Json::array();
    for (const char* r : required)
      req.push_back(r);
    schema["required"] = std::move(req);
  }
  json::Json t = json::Json::object();
  t["name"] = name;
  t["title"] = title;
  t["description"] = description;
  t["inputSchema"] = std::move(schema);
  t["annotations"] = {{"readOnlyHint", readOnly}, {"openWorldHint", openWorld}};
  return t;
}

// Shared by weather, brief and almanac, none of which requires them: brief and almanac fall back
// to the home place, and weather tells its provider that no pair was given.
const prop kLat{"lat", "number", "Latitude"};
const prop kLon{"lon", "number", "Longitude"};

}  // namespace

// A tool's name appears here, in isTool and in callTool, and the three must agree. A tool added
// only here would be listed to clients while isTool denies it. The transport test also expects
// exactly eight entries.
json::Json mcpTools() {
  json::Json tools = json::Json::array();
  // Defaults named in these descriptions are only text for the client; the 10 here is applied in
  // searchLibrary, and the 20000 below in readArticle. Change both places together.
  tools.push_back(tool(
      "search_library", "Search the offline library",
      "Full-text search across every ZIM on the kit (medicine, survival, Wikipedia...) plus the "
      "owner's files in library/ and local/. Returns title, zim, path and a snippet for each hit; "
      "pass zim+path to read_article.",
      {{"query", "string", "What to look for"}, {"limit", "number", "Max results (default 10)"}},
      {"query"}, true, false));
  tools.push_back(
      tool("read_article", "Read an article",
           "Plain text of one library article or file, by the zim and path that search_library "
           "returned.",
           {{"zim", "string", "ZIM id from search results, or \"files\""},
            {"path", "string", "Path from search results"},
            {"max_chars", "number", "Truncate to this many characters (default 20000)"}},
           {"zim", "path"}, true, false));
  // The one entry not marked read-only. It is open-world because the question may go to a cloud
  // model.
  tools.push_back(tool(
      "ask", "Ask the library",
      "Answer a question grounded in the offline library: searches, reads the top articles and "
      "has a model answer with numbered sources. Uses the local model unless a cloud model is "
      "requested and available.",
      {{"question", "string", "The question"},
       {"model", "string",
        "local | auto | anthropic/<model> | openrouter/<model> | tinfoil/<model> (default: kit "
        "setting)"},
       {"sources", "number", "How many sources to use (default 4)"},
       {"lang", "string", "Answer language, e.g. es (default English)"}},
      {"question"}, false, true));
  tools.push_back(tool("list_maps", "List offline maps",
                       "PMTiles map files on the kit, with their URLs.", {}, {}, true, false));
  // Open-world, like brief, because the data comes from online services when the kit is online.
  tools.push_back(tool("weather", "Weather forecast",
                       "7-day forecast from Open-Meteo when online; when offline, the last saved "
                       "forecast and how old it is.",
                       {kLat, kLon}, {}, true, true));
  tools.push_back(tool("brief", "Situation brief",
                       "For a place: weather, air quality, official alerts (US), earthquakes "
                       "within 500 km, space weather (radio), travel advisory and the almanac. "
                       "Cached copies with their age when offline.",
                       {kLat, kLon}, {}, true, true));
  // Computed offline, so not open-world although it takes a place. The date is declared as a
  // string because JSON has no date type; callTool parses it.
  tools.push_back(tool("almanac", "Almanac",
                       "Sunrise, sunset, twilights, day length, moon phase and rise/set, "
                       "equinoxes and solstices, meteor showers (computed offline), plus climate "
                       "normals and frost dates for the place when available.",
                       {kLat, kLon, {"date", "string", "YYYY-MM-DD (default today)"}}, {}, true,
                       false));
  tools.push_back(tool("kit_status", "Kit status",
                       "What is on the kit, what is missing, whether it is online, which models "
                       "and providers are available.",
                       {}, {}, true, false));
  return tools;
}

// Compares exactly, case included: "ask" is a tool, "Ask" is not.
bool isTool(std::string_view name) {
  static const char* const kNames[] = {"search_library", "read_article", "ask",     "list_maps",
                                       "weather",        "brief",        "almanac", "kit_status"};
  for (const char* n : kNames)
    if (name == n)
      return true;
  return false;
}

}  // namespace stash
