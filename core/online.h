#pragma once

#include <chrono>
#include <string>

#include "core/kit.h"

namespace stash {

inline constexpr std::chrono::seconds kOnlineCacheLife{30};

// Whether the internet is reachable now, probed at most once per 30 seconds
// and shared by callers that arrive during a probe. Always false, without
// touching the network, when STASHD_OFFLINE is "1".
bool online(Kit& kit);

// Records that a network use just failed: online() answers false for the
// next 30 seconds without probing.
void markOffline(Kit& kit);

// One TCP connection to "host:port" within the limit, closed at once.
bool tcpReachable(const std::string& hostPort, std::chrono::milliseconds limit);

}  // namespace stash
