#include "tools/sprite_sheet.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/base/json.h"
#include "maps/png_write.h"

namespace stash::tools {
namespace {

struct rgb {
  uint8_t r, g, b;
};

// One round marker: a ring around a filled disc, and for capitals a dot in
// the middle. Sizes in pixels at ratio 1.
struct marker {
  const char* name;
  int size;
  double ring;  // outer radius
  double fill;  // radius of the disc inside the ring
  double dot;   // radius of the centre dot, 0 for none
};
constexpr marker kMarkers[] = {
    {"capital", 14, 6.0, 4.3, 2.0},
    {"townspot", 10, 4.2, 2.8, 0.0},
};

}  // namespace

Result<spriteSheet> drawSprites(const std::string& flavour, int ratio) {
  if (ratio < 1 || ratio > 4)
    return fail(ErrorKind::badInput, "sprite pixel ratio must be 1 to 4");
  const bool dark = flavour == "dark";
  const rgb ink = dark ? rgb{0xd8, 0xd4, 0xc8} : rgb{0x4a, 0x46, 0x3c};
  const rgb paper = dark ? rgb{0x22, 0x20, 0x18} : rgb{0xff, 0xff, 0xff};
  int width = 0, height = 0;
  for (const auto& m : kMarkers) {
    width += m.size * ratio;
    height = std::max(height, m.size * ratio);
  }
  std::vector<uint8_t> px(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  json::Json index = json::Json::object();
  int x0 = 0;
  for (const auto& m : kMarkers) {
    const int s = m.size * ratio;
    const double c = s / 2.0;
    for (int y = 0; y < s; y++) {
      for (int x = 0; x < s; x++) {
        // Distance of the pixel's centre from the marker's, in ratio-1 pixels.
        const double d = std::hypot(x + 0.5 - c, y + 0.5 - c) / ratio;
        // Coverage of a circle of radius r at this pixel, smoothed over one pixel.
        auto cover = [&](double r) { return std::clamp((r - d) * ratio + 0.5, 0.0, 1.0); };
        const double alpha = cover(m.ring);
        if (alpha <= 0)
          continue;
        const double inPaper = cover(m.fill) - (m.dot > 0 ? cover(m.dot) : 0.0);
        auto mix = [&](uint8_t a, uint8_t b) {
          return static_cast<uint8_t>(std::lround(a * (1 - inPaper) + b * inPaper));
        };
        uint8_t* p = &px[(static_cast<size_t>(y) * static_cast<size_t>(width) +
                          static_cast<size_t>(x0 + x)) *
                         4];
        p[0] = mix(ink.r, paper.r);
        p[1] = mix(ink.g, paper.g);
        p[2] = mix(ink.b, paper.b);
        p[3] = static_cast<uint8_t>(std::lround(alpha * 255));
      }
    }
    index[m.name] = {{"width", s}, {"height", s}, {"x", x0}, {"y", 0}, {"pixelRatio", ratio}};
    x0 += s;
  }
  auto png = pngFromPixels(std::string(px.begin(), px.end()), width, height, 4);
  if (!png)
    return std::unexpected(png.error());
  return spriteSheet{json::dumpIndented(index), std::move(*png)};
}

}  // namespace stash::tools
