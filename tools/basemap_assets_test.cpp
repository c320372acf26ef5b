// The glyph files and sprite sheets of basemap-assets, read back field by
// field as MapLibre reads them.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/base/fs.h"
#include "core/base/json.h"
#include "maps/byte_cursor.h"
#include "tools/glyph_pbf.h"
#include "tools/sprite_sheet.h"

namespace stash::tools {
namespace {

constexpr const char* kFont = "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf";

struct glyph {
  uint64_t id = 0, width = 0, height = 0, advance = 0;
  int64_t left = 0, top = 0;
  std::string bitmap;
  bool hasBitmap = false;
};

struct stack {
  std::string name, range;
  std::map<uint64_t, glyph> glyphs;
};

// The fields of a message by tag number: varints and length-delimited bytes.
struct fields {
  std::multimap<uint64_t, uint64_t> ints;
  std::multimap<uint64_t, std::string> bytes;
};

fields readMessage(std::string_view data) {
  fields out;
  size_t at = 0;
  while (at < data.size()) {
    byteReader r(data.substr(at));
    uint64_t tag = r.varint().value();
    if ((tag & 7) == 2) {
      uint64_t n = r.varint().value();
      size_t start = at + (data.substr(at).size() - r.remaining());
      out.bytes.emplace(tag >> 3, std::string(data.substr(start, n)));
      at = start + n;
    } else {
      out.ints.emplace(tag >> 3, r.varint().value());
      at += data.substr(at).size() - r.remaining();
    }
  }
  return out;
}

int64_t unzigzag(uint64_t v) {
  return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

stack readRange(const std::string& file) {
  fields top = readMessage(file);
  EXPECT_EQ(top.bytes.count(1), 1u);
  fields s = readMessage(top.bytes.find(1)->second);
  stack out;
  out.name = s.bytes.find(1)->second;
  out.range = s.bytes.find(2)->second;
  for (auto [it, end] = s.bytes.equal_range(3); it != end; ++it) {
    fields g = readMessage(it->second);
    glyph one;
    one.id = g.ints.find(1)->second;
    one.width = g.ints.find(3)->second;
    one.height = g.ints.find(4)->second;
    one.left = unzigzag(g.ints.find(5)->second);
    one.top = unzigzag(g.ints.find(6)->second);
    one.advance = g.ints.find(7)->second;
    if (auto b = g.bytes.find(2); b != g.bytes.end()) {
      one.bitmap = b->second;
      one.hasBitmap = true;
    }
    out.glyphs[one.id] = one;
  }
  return out;
}

TEST(BasemapAssets, GlyphsAreDistanceFieldsWithABorder) {
  if (!fsx::isFile(kFont))
    GTEST_SKIP() << kFont << " is missing (fonts-noto-core)";
  auto font = glyphFont::open(kFont, "Noto Sans Regular");
  ASSERT_TRUE(font) << font.error().message;
  auto pbf = (*font)->range(0);
  ASSERT_TRUE(pbf) << pbf.error().message;
  stack s = readRange(*pbf);
  EXPECT_EQ(s.name, "Noto Sans Regular");
  EXPECT_EQ(s.range, "0-255");
  EXPECT_EQ(static_cast<int>(s.glyphs.size()), (*font)->lastCount());
  EXPECT_GT(s.glyphs.size(), 180u);  // Latin-1, less the control characters

  // A blank: its advance, no bitmap.
  const glyph& space = s.glyphs.at(' ');
  EXPECT_FALSE(space.hasBitmap);
  EXPECT_EQ(space.width, 0u);
  EXPECT_GT(space.advance, 3u);

  // "H" at 24 px: a capital's height above the baseline, its box plus the
  // 3-pixel border in the bitmap, inside above the outline's 192 and
  // outside below it.
  const glyph& h = s.glyphs.at('H');
  ASSERT_TRUE(h.hasBitmap);
  EXPECT_EQ(h.bitmap.size(), (h.width + 6) * (h.height + 6));
  EXPECT_GE(h.height, 16u);
  EXPECT_LE(h.height, 19u);
  EXPECT_GT(h.advance, h.width);
  EXPECT_LT(h.top, 0);  // tops count from the ascender, above the glyph
  auto px = [&](uint64_t x, uint64_t y) {
    return static_cast<unsigned char>(h.bitmap[y * (h.width + 6) + x]);
  };
  const uint64_t mid = (h.height + 6) / 2;
  EXPECT_GT(px((h.width + 6) / 2, mid), 192);               // the crossbar
  EXPECT_LT(px(0, 0), 128);                                 // the corner, outside
  EXPECT_LT(px((h.width + 6) / 2, 3 + h.height / 4), 160);  // between the stems, above the bar

  // A block the font has nothing in is a valid, empty file.
  auto empty = (*font)->range(0xE000);
  ASSERT_TRUE(empty);
  stack none = readRange(*empty);
  EXPECT_EQ(none.range, "57344-57599");
  EXPECT_TRUE(none.glyphs.empty());
}

TEST(BasemapAssets, MissingFontIsAnError) {
  auto font = glyphFont::open("/nonexistent/font.ttf", "X");
  ASSERT_FALSE(font);
  EXPECT_NE(font.error().message.find("/nonexistent/font.ttf"), std::string::npos);
}

TEST(BasemapAssets, SpriteSheetsNameEachIconAtEachRatio) {
  for (int ratio : {1, 2}) {
    auto sheet = drawSprites("dark", ratio);
    ASSERT_TRUE(sheet) << sheet.error().message;
    EXPECT_EQ(sheet->png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    auto index = json::parse(sheet->json);
    ASSERT_TRUE(index && index->isObject());
    int x = 0;
    for (const char* name : {"capital", "townspot"}) {
      const json::Node* icon = index->get(name);
      ASSERT_NE(icon, nullptr) << name;
      EXPECT_EQ(icon->get("pixelRatio")->integer, ratio);
      EXPECT_EQ(icon->get("x")->integer, x);
      EXPECT_EQ(icon->get("width")->integer, icon->get("height")->integer);
      EXPECT_EQ(icon->get("width")->integer % ratio, 0);
      x += static_cast<int>(icon->get("width")->integer);
    }
  }
  EXPECT_FALSE(drawSprites("light", 0));
}

}  // namespace
}  // namespace stash::tools
