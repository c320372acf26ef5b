#pragma once
// Connects the field data to the parts above it that cannot see it: the MCP
// tools weather, brief and almanac, and the home forecast refresh of a hub
// sync.

#include "core/kit.h"

namespace stash {

// Fills in the field operations of mcpProviders() and the kit's sync
// forecast seam. Call during set-up, after setupSync.
void connectFieldData(Kit& kit);

}  // namespace stash
