#pragma once
// Where one gateway request goes: a small value record, copied freely, made
// afresh for every request by the model routing (gateway/routing.h).

#include <string>

namespace stash::gateway {

struct route {
  std::string Provider;  // "local", "anthropic", "openrouter" or "tinfoil"
  std::string Model;     // model name sent upstream
  std::string Display;   // model name reported back to the client
  std::string BaseURL;   // without trailing "/"
  std::string Key;       // API key; empty for the local provider
  std::string Fallback;  // why the local model answers instead, or empty

  // The upstream speaks the Anthropic Messages protocol.
  bool anthropic() const { return Provider == "anthropic"; }
  bool local() const { return Provider == "local"; }

  bool operator==(const route&) const = default;
};

}  // namespace stash::gateway
