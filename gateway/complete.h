#pragma once
// One single-turn completion for the ask feature, through the same routing,
// translation, retry and fallback as /v1/messages.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/kit.h"
#include "gateway/route.h"
#include "gateway/routing.h"

namespace stash::gateway {

struct completion {
  std::string text;  // the answer, untrimmed; empty on error
  route rt;          // the route that answered (after a fallback, the local one); empty if none
  std::optional<gwError> err;
};

// Asks model for an answer to prompt under the system text (left out when
// empty), at most maxTokens long, at temperature 0.3. With onDelta the answer
// is streamed and each text piece handed to onDelta in order as it arrives;
// the returned text is their concatenation. stop cancels the upstream request.
completion complete(Kit& kit, std::stop_token stop, std::string_view model, std::string_view system,
                    std::string_view prompt, int64_t maxTokens,
                    std::function<void(std::string_view)> onDelta = {});

}  // namespace stash::gateway
