#include "tools/glyph_pbf.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H

#include <algorithm>
#include <cmath>

#include "core/base/strf.h"
#include "maps/byte_cursor.h"

namespace stash::tools {
namespace {

// The layout MapLibre expects: glyphs drawn at 24 px with a 3 px border,
// distances packed so that 192 is the outline and 32 steps make a pixel
// (inside higher), the convention of the glyph servers its styles use.
constexpr int kSize = 24;
constexpr int kBorder = 3;
constexpr int kSpread = 8;  // FreeType's distance range, in pixels, each way
constexpr double kEdge = 192;
constexpr double kPerPixel = 32;

// Protocol-buffer fields: tag, then a varint or a length and bytes.
void putVarint(byteWriter& w, uint32_t field, uint64_t v) {
  w.varint(field << 3);
  w.varint(v);
}
void putSigned(byteWriter& w, uint32_t field, int64_t v) {
  putVarint(w, field, static_cast<uint64_t>((v << 1) ^ (v >> 63)));  // zigzag
}
void putBytes(byteWriter& w, uint32_t field, const std::string& bytes) {
  w.varint(field << 3 | 2);
  w.varint(bytes.size());
  w.append(bytes);
}

std::string ftError(FT_Error e) {
  const char* s = FT_Error_String(e);
  return s ? s : strf("FreeType error %d", e);
}

}  // namespace

struct glyphFont::impl {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  std::string name;
  ~impl() {
    if (face)
      FT_Done_Face(face);
    if (lib)
      FT_Done_FreeType(lib);
  }
};

glyphFont::glyphFont(std::unique_ptr<impl> p) : p_(std::move(p)) {}
glyphFont::~glyphFont() = default;

Result<std::unique_ptr<glyphFont>> glyphFont::open(const std::string& file, std::string name) {
  auto p = std::make_unique<impl>();
  p->name = std::move(name);
  if (FT_Error e = FT_Init_FreeType(&p->lib))
    return fail("freetype: " + ftError(e));
  FT_Int spread = kSpread;
  if (FT_Error e = FT_Property_Set(p->lib, "sdf", "spread", &spread))
    return fail("freetype sdf spread: " + ftError(e));
  if (FT_Error e = FT_New_Face(p->lib, file.c_str(), 0, &p->face))
    return fail(ErrorKind::badInput, "open " + file + ": " + ftError(e));
  if (FT_Error e = FT_Set_Pixel_Sizes(p->face, 0, kSize))
    return fail(ErrorKind::badInput, file + ": " + ftError(e));
  return std::unique_ptr<glyphFont>(new glyphFont(std::move(p)));
}

Result<std::string> glyphFont::range(uint32_t first) {
  FT_Face face = p_->face;
  // Tops are measured from the line's ascender, not the baseline.
  const long ascender = std::lround(face->size->metrics.ascender / 64.0);
  byteWriter stack;
  const std::string rangeName = strf("%u-%u", first, first + 255);
  putBytes(stack, 1, p_->name);
  putBytes(stack, 2, rangeName);
  lastCount_ = 0;
  for (uint32_t cp = first; cp <= first + 255; cp++) {
    FT_UInt index = FT_Get_Char_Index(face, cp);
    if (index == 0)
      continue;
    if (FT_Error e = FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP))
      return fail(strf("glyph U+%04X: %s", cp, ftError(e).c_str()));
    FT_GlyphSlot slot = face->glyph;
    const auto advance = static_cast<uint32_t>(std::max(0L, std::lround(slot->advance.x / 64.0)));
    byteWriter g;
    putVarint(g, 1, cp);
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_points == 0) {
      // A blank (a space): only its advance matters.
      putVarint(g, 3, 0);
      putVarint(g, 4, 0);
      putSigned(g, 5, 0);
      putSigned(g, 6, -ascender);
      putVarint(g, 7, advance);
    } else {
      if (FT_Error e = FT_Render_Glyph(slot, FT_RENDER_MODE_SDF))
        return fail(strf("glyph U+%04X: %s", cp, ftError(e).c_str()));
      const FT_Bitmap& bm = slot->bitmap;
      // FreeType pads the field by the spread on every side; the glyph's own
      // box is what lies inside that padding.
      const int w = static_cast<int>(bm.width) - 2 * kSpread;
      const int h = static_cast<int>(bm.rows) - 2 * kSpread;
      if (w <= 0 || h <= 0 || bm.pixel_mode != FT_PIXEL_MODE_GRAY)
        continue;
      const int bw = w + 2 * kBorder, bh = h + 2 * kBorder;
      std::string bitmap(static_cast<size_t>(bw) * static_cast<size_t>(bh), '\0');
      for (int y = 0; y < bh; y++) {
        const unsigned char* row = bm.buffer + (y + kSpread - kBorder) * bm.pitch;
        for (int x = 0; x < bw; x++) {
          double sd = (row[x + kSpread - kBorder] - 128.0) / 128.0 * kSpread;
          double v = std::clamp(std::round(kEdge + sd * kPerPixel), 0.0, 255.0);
          bitmap[static_cast<size_t>(y * bw + x)] = static_cast<char>(static_cast<int>(v));
        }
      }
      putBytes(g, 2, bitmap);
      putVarint(g, 3, static_cast<uint64_t>(w));
      putVarint(g, 4, static_cast<uint64_t>(h));
      putSigned(g, 5, slot->bitmap_left + kSpread);
      putSigned(g, 6, slot->bitmap_top - kSpread - ascender);
      putVarint(g, 7, advance);
    }
    putBytes(stack, 3, g.take());
    lastCount_++;
  }
  byteWriter file;
  putBytes(file, 1, stack.take());
  return file.take();
}

}  // namespace stash::tools
