#pragma once

#include "core/base/http.h"
#include "core/kit.h"

namespace stash {

// The daemon's route table, in registration order (unwrapped: serve adds the
// guard and the logger).
http::Router routes(Kit& kit);

}  // namespace stash
