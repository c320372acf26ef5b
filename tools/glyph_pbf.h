#pragma once
// Label glyphs for the map page in the form MapLibre GL reads them: one
// protocol-buffer file per block of 256 code points ("0-255.pbf",
// "256-511.pbf", ...), each glyph a signed distance field rendered by
// FreeType at 24 pixels with a 3-pixel border.

#include <cstdint>
#include <memory>
#include <string>

#include "core/base/error.h"

namespace stash::tools {

class glyphFont {
 public:
  // Opens a TrueType or OpenType file; name is the font-stack name the map
  // style asks for, such as "Noto Sans Regular".
  static Result<std::unique_ptr<glyphFont>> open(const std::string& file, std::string name);
  ~glyphFont();
  glyphFont(const glyphFont&) = delete;
  glyphFont& operator=(const glyphFont&) = delete;

  // The file of code points first .. first + 255 (first a multiple of 256).
  // A block the font has no glyph in is still a valid, empty file, so the
  // map never meets a missing one.
  Result<std::string> range(uint32_t first);

  // How many glyphs the last range() call wrote.
  int lastCount() const { return lastCount_; }

 private:
  struct impl;
  explicit glyphFont(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p_;
  int lastCount_ = 0;
};

}  // namespace stash::tools
