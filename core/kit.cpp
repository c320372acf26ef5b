#include "core/kit.h"

#include <cstdlib>

#include "core/base/httpc.h"

namespace stash {

namespace {

// The host of the weather service's forecast API; reaching it proves that the
// services the kit uses are reachable, not just the two public resolvers.
constexpr const char* kForecastHost = "api.open-meteo.com";

std::vector<std::string> probeTargetsFromEnv() {
  const char* env = std::getenv("STASHD_PROBE_ADDRS");
  if (!env || !*env)
    return {"1.1.1.1:443", "8.8.8.8:443", std::string(kForecastHost) + ":443"};
  std::vector<std::string> out;
  std::string_view rest(env);
  while (!rest.empty()) {
    auto c = rest.find(',');
    auto part = rest.substr(0, c);
    if (!part.empty())
      out.emplace_back(part);
    if (c == std::string_view::npos)
      break;
    rest.remove_prefix(c + 1);
  }
  return out;
}

}  // namespace

std::unique_ptr<Kit> newKit(const std::string& root) {
  auto kit = std::make_unique<Kit>();
  kit->root = root;
  kit->httpc = std::make_shared<httpc::Client>();
  const char* off = std::getenv("STASHD_OFFLINE");
  kit->forceOffline = off && std::string_view(off) == "1";
  kit->probeTargets = probeTargetsFromEnv();
  return kit;
}

}  // namespace stash
