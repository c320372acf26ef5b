#pragma once
// The ask tool: a grounded answer with its numbered sources, as text.

#include <stop_token>

#include "core/base/json.h"
#include "core/kit.h"

namespace stash {

// Runs ask without streaming. An empty model means the kit's setting; sources
// 0 (absent) the default count. Failures are error results.
json::Json askTool(Kit& kit, std::stop_token stop, const json::Node& args);

}  // namespace stash
