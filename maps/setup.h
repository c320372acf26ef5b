#pragma once
// The maps subsystem on a Kit: its archive cache, and region extracts in the
// fetcher.

#include "core/kit.h"

namespace stash {

class Fetcher;

// Gives the kit its archive cache and its fetcher (when it has one) the
// extract of map regions.
void setupMaps(Kit& kit);

}  // namespace stash
