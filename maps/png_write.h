#pragma once
// PNG images from raw 8-bit pixels, for the programs that make the demo
// kit's maps: the terrain tiles of pmtiles-pack and the base map's sprite
// sheets.

#include <string>

#include "core/base/error.h"

namespace stash {

// A PNG of width × height pixels of channels bytes each (3: RGB, 4: RGBA),
// rows top to bottom. Every row is filtered with "Sub" (each byte less the
// same byte of the pixel to its left), which suits smooth heights and flat
// icons alike. Error: a pixel buffer of the wrong size.
Result<std::string> pngFromPixels(const std::string& pixels, int width, int height, int channels);

}  // namespace stash
