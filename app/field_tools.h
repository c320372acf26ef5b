#pragma once
// Connects the MCP tools weather, brief and almanac to the field data.

namespace stash {

// Fills in the field operations of mcpProviders(). Call during set-up.
void provideFieldTools();

}  // namespace stash
