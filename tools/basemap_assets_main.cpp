// basemap-assets: the label glyphs and sprite sheets the map page's base-map
// style asks for, made from fonts on this machine, so the demo kit's map
// shows place names without a download.
//
//   basemap-assets --out DIR --font "NAME=FILE" [--font ...] [--sprites]
//
// Writes DIR/fonts/NAME/<first>-<last>.pbf for every block of 256 code
// points (blocks the font lacks are empty files) and, with --sprites,
// DIR/sprites/v4/{light,dark}{,@2x}.{json,png}. The map page finds DIR at
// maps/assets/basemaps-assets-main under the kit root.

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/base/fs.h"
#include "core/base/strf.h"
#include "tools/glyph_pbf.h"
#include "tools/sprite_sheet.h"

namespace stash::tools {
namespace {

int usage(const std::string& why) {
  std::fprintf(stderr, "basemap-assets: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: basemap-assets --out DIR --font \"NAME=FILE\" [--font ...] [--sprites]\n");
  return 2;
}

int failed(const Error& e) {
  std::fprintf(stderr, "basemap-assets: %s\n", e.message.c_str());
  return 1;
}

int run(int argc, char** argv) {
  std::string out;
  std::vector<std::pair<std::string, std::string>> fonts;
  bool sprites = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--sprites") {
      sprites = true;
    } else if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--font" && i + 1 < argc) {
      std::string v = argv[++i];
      size_t eq = v.find('=');
      // The name becomes a folder: no separators, no dot names.
      if (eq == 0 || eq == std::string::npos || eq + 1 == v.size() || v.find('/') < eq ||
          v.substr(0, eq) == "." || v.substr(0, eq) == "..")
        return usage("--font wants NAME=FILE, " + quote(v) + " is not");
      fonts.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else {
      return usage("unknown or incomplete option " + quote(a));
    }
  }
  if (out.empty() || (fonts.empty() && !sprites))
    return usage("--out and at least one --font or --sprites are required");

  for (const auto& [name, file] : fonts) {
    auto font = glyphFont::open(file, name);
    if (!font)
      return failed(font.error());
    int glyphs = 0;
    for (uint32_t first = 0; first < 65536; first += 256) {
      auto pbf = (*font)->range(first);
      if (!pbf)
        return failed(wrap(pbf.error(), name));
      glyphs += (*font)->lastCount();
      std::string path =
          strf("%s/fonts/%s/%u-%u.pbf", out.c_str(), name.c_str(), first, first + 255);
      if (auto st = fsx::writeFileAtomic(path, *pbf); !st)
        return failed(st.error());
    }
    std::fprintf(stderr, "basemap-assets: %s: %d glyphs from %s\n", name.c_str(), glyphs,
                 file.c_str());
  }
  if (sprites) {
    for (const char* flavour : {"light", "dark"}) {
      for (int ratio : {1, 2}) {
        auto sheet = drawSprites(flavour, ratio);
        if (!sheet)
          return failed(sheet.error());
        std::string base =
            strf("%s/sprites/v4/%s%s", out.c_str(), flavour, ratio == 2 ? "@2x" : "");
        if (auto st = fsx::writeFileAtomic(base + ".json", sheet->json); !st)
          return failed(st.error());
        if (auto st = fsx::writeFileAtomic(base + ".png", sheet->png); !st)
          return failed(st.error());
      }
    }
  }
  return 0;
}

}  // namespace
}  // namespace stash::tools

int main(int argc, char** argv) {
  return stash::tools::run(argc, argv);
}
