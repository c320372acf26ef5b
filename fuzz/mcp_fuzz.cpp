// Fuzz target: the MCP message reader and dispatch, as both transports call
// it with a body: one message or a batch, every method and tool, on a small
// kit without its servers and off the network.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/base/json.h"
#include "core/kit.h"
#include "fuzz/fuzz_util.h"
#include "library/zim_client.h"
#include "maps/setup.h"
#include "mcp/protocol.h"

namespace {
stash::Kit* kit = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  stash::fuzz::leaveNetwork();
  ::setenv("STASHD_OFFLINE", "1", 1);
  static std::unique_ptr<stash::Kit> k = stash::newKit(stash::fuzz::kitRoot());
  k->probeTargets.clear();
  stash::setupLibrary(*k);
  stash::setupMaps(*k);
  kit = k.get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::stop_source stop;
  auto out = stash::mcpProcess(*kit, stop.get_token(), stash::fuzz::text(data, size));
  // Whatever the body, the answer is JSON.
  if (out)
    stash::fuzz::check(stash::json::parse(*out).has_value());
  return 0;
}
