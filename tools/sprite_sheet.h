#pragma once
// A small sprite sheet for the map page's base-map style: the place markers
// its label layers ask for ("townspot" for towns, "capital" for capitals),
// drawn here so a demo kit needs no downloaded icons.

#include <string>

#include "core/base/error.h"

namespace stash::tools {

struct spriteSheet {
  std::string json;  // name → {width, height, x, y, pixelRatio}
  std::string png;
};

// The sheet for a flavour ("light" or "dark") at a pixel ratio (1 or 2).
Result<spriteSheet> drawSprites(const std::string& flavour, int ratio);

}  // namespace stash::tools
