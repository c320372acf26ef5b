#pragma once
// The kit's eight MCP tools: their table (names, schemas, hints), the
// dispatcher and the renderer of tool results. Each tool reads its arguments,
// calls one operation of another subsystem and renders the answer as text.
//
// Maps, weather, the situation brief and the almanac live in subsystems that
// sit below this one and may not be in a build yet; their operations reach
// the tools through toolProviders, which the program's set-up (app/, which
// sees every subsystem) fills in. A tool whose operation is unset answers a
// tool error saying its feature is not available yet.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/kit.h"

namespace stash {

// A weather answer: the record and its HTTP-style status (200 when good).
struct weatherAnswer {
  int status = 200;
  json::Json value;
};

struct toolProviders {
  // The map list.
  std::function<Result<json::Json>(Kit&)> listMaps;
  // The forecast; havePlace is false when the client gave no lat/lon pair.
  std::function<weatherAnswer(Kit&, std::stop_token, bool havePlace, double lat, double lon)>
      weather;
  // The situation brief for a place, at a time-zone offset in minutes (as a
  // browser reports it: positive west of Greenwich).
  std::function<Result<json::Json>(Kit&, std::stop_token, int tzOffset, double lat, double lon)>
      brief;
  // The almanac of one day at a place (none: today), climate normals
  // included when asked.
  std::function<Result<json::Json>(Kit&, std::stop_token,
                                   std::optional<std::chrono::year_month_day> date, int tzOffset,
                                   bool climate, double lat, double lon)>
      almanac;
};

// The process's providers. Fill them in during set-up, before any tool runs;
// afterwards they are only read.
toolProviders& mcpProviders();

// The tool table in its fixed order, built afresh on each call.
json::Json mcpTools();

// Whether name is a tool of the table.
bool isTool(std::string_view name);

// Runs the named tool (a name of the table) on an arguments object. Failures
// come back as results with isError; nothing here is a protocol error.
json::Json callTool(Kit& kit, std::stop_token stop, std::string_view name, const json::Node& args);

// A tool result: {"content": [{"type": "text", "text": ...}]} plus
// "isError": true for failures. A JSON value that is not a string is written
// in the two-space indented form.
json::Json toolText(const json::Json& value, bool isError = false);

// Argument reading shared by the tools. A text argument is its string value,
// else "". A number argument is a JSON number or a string that begins with a
// decimal number (the rest ignored); otherwise absent. Non-finite numbers
// count as absent.
std::string textArg(const json::Node& args, std::string_view name);
std::optional<double> numberArg(const json::Node& args, std::string_view name);
// The number truncated toward zero (and held within the range of int).
std::optional<int> intArg(const json::Node& args, std::string_view name);

}  // namespace stash
