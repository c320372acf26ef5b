/*
 * Builds a PNG in memory from raw 8-bit pixels. The rows are filtered, compressed with zlib as one
 * stream and placed after the signature in a single IDAT chunk between IHDR and IEND. Wrong
 * dimensions, channel counts or buffer sizes are refused before any work.
 */
#include "maps/png_write.h"

#include <zlib.h>

#include <cstdint>

#include "core/base/strf.h"

namespace stash {
namespace {

void appendBE32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((v >> shift) & 0xff);
}

// The checksum covers the type and the data but not the length, so those two are joined first.
void appendChunk(std::string& png, const char* type, const std::string& data) {
  appendBE32(png, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  appendBE32(png, static_cast<uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

Result<std::string> pngFromPixels(const std::string& pixels, int width, int height, int channels) {
  if (width < 1 || height < 1 || (channels != 3 && channels != 4))
    return fail(ErrorKind::badInput,
                strf("png: cannot write %dx%d pixels of %d bytes", width, height, channels));
  const size_t px = static_cast<size_t>(channels);
  const size_t row = static_cast<size_t>(width) * px;
  if (pixels.size() != row * static_cast<size_t>(height))
    return fail(ErrorKind::badInput, strf("raw pixels of %zu bytes are not %dx%d of %d bytes",
                                          pixels.size(), width, height, channels));
  std::string filtered;
  filtered.reserve(pixels.size() + static_cast<size_t>(height));
  for (int y = 0; y < height; y++) {
    // Each row starts with its filter type, 1 for Sub. The first pixel has no left neighbour and
    // is stored as it is; differences wrap modulo 256, so 5 after 250 is stored as 11.
    filtered += '\x01';
    const char* r = pixels.data() + row * static_cast<size_t>(y);
    for (size_t i = 0; i < row; i++)
      filtered += static_cast<char>(r[i] - (i >= px ? r[i - px] : 0));
  }
  uLongf len = compressBound(filtered.size());
  std::string idat(len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(idat.data()), &len,
                reinterpret_cast<const Bytef*>(filtered.data()), filtered.size(), 9) != Z_OK)
    return fail("png: compression failed");
  // compressBound gave the worst case; compress2 has set len to the bytes really written.
  idat.resize(len);
  std::string ihdr;
  appendBE32(ihdr, static_cast<uint32_t>(width));
  appendBE32(ihdr, static_cast<uint32_t>(height));
  // 8 bits, colour type 2 (RGB) or 6 (RGBA), deflate, no filter variant, no interlace
  ihdr += '\x08';
  ihdr += channels == 4 ? '\x06' : '\x02';
  // The explicit length is needed because a plain C string would end at the first zero byte.
  ihdr += std::string("\x00\x00\x00", 3);
  std::string png = "\x89PNG\r\n\x1a\n";
  appendChunk(png, "IHDR", ihdr);
  appendChunk(png, "IDAT", idat);
  appendChunk(png, "IEND", "");
  return png;
}

}  // namespace stash
