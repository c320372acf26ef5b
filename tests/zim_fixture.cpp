/*
 * Builds small ZIM books for the tests by running zimwriterfs on a temporary copy of an HTML
 * folder. The copy gets a generated PNG when it has no illustration, so the source folder stays as
 * it is. The output is written under a .part name and renamed at the end, and errors come back as
 * text.
 */
#include "tests/zim_fixture.h"

#include <zlib.h>

#include <cstdint>
#include <filesystem>

#include "core/testkit/testkit.h"

namespace stash::testkit {

namespace fs = std::filesystem;

std::string zimFixtureDir(const std::string& book) {
  return sourceDir() + "/tests/fixtures/zim/" + book;
}

std::string illustrationPng() {
  // Big-endian, as PNG wants it: 48 becomes the bytes 00 00 00 30.
  auto be32 = [](uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
      s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
  };
  // length, type, data, CRC of type and data
  auto chunk = [&](const char* type, const std::string& data) {
    // The CRC covers type and data but not the length, so these two are joined first.
    std::string td = std::string(type, 4) + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size()));
    return be32(static_cast<uint32_t>(data.size())) + td + be32(static_cast<uint32_t>(crc));
  };
  // Each row takes 1 + 48 * 3 = 145 bytes, 6960 in all.
  std::string rows;  // 48 rows: filter byte 0, then RGB pixels
  for (int y = 0; y < 48; y++) {
    rows += '\0';
    for (int x = 0; x < 48; x++)
      rows += std::string{'\x2e', static_cast<char>(0x60 + y), '\x8a'};
  }
  // compressBound gives the worst case. compress then sets n to the real size, and the string is
  // cut to it so that no padding ends up in the IDAT chunk.
  std::string packed(compressBound(rows.size()), '\0');
  uLongf n = packed.size();
  compress(reinterpret_cast<Bytef*>(packed.data()), &n, reinterpret_cast<const Bytef*>(rows.data()),
           rows.size());
  packed.resize(n);
  // 48x48, 8 bits per sample, colour type 2 (RGB), no interlace
  std::string ihdr = be32(48) + be32(48) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", packed) +
         chunk("IEND", "");
}

std::string buildZim(const std::string& srcDir, const std::string& outPath, const ZimBook& book) {
  TempDir tmp;
  const std::string html = tmp / "html";
  std::error_code ec;
  fs::copy(srcDir, html, fs::copy_options::recursive, ec);
  if (ec)
    return "copy " + srcDir + ": " + ec.message();
  const std::string png = "illustration.png";
  // A book may bring its own illustration.png, which is kept.
  if (!exists(html + "/" + png))
    writeFile(html + "/" + png, illustrationPng());

  // Beside outPath, so the rename stays within one folder.
  const std::string part = outPath + ".part";
  std::vector<std::string> argv = {
      "zimwriterfs",    "--welcome",   book.welcome,   "--illustration", png,
      "--language",     book.language, "--title",      book.title,       "--description",
      book.description, "--creator",   "stashd tests", "--publisher",    "stashd tests"};
  if (!book.name.empty())
    argv.insert(argv.end(), {"--name", book.name});
  if (!book.tags.empty())
    argv.insert(argv.end(), {"--tags", book.tags});
  if (!book.fullText)
    argv.push_back("--withoutFTIndex");
  argv.insert(argv.end(), {html, part});
  // Clears what a failed run may have left; a missing file is no error here.
  fs::remove(part, ec);
  fs::create_directories(fs::path(outPath).parent_path(), ec);
  RunResult r = run(argv, {}, {}, std::chrono::seconds(120));
  if (r.status != 0)
    return "zimwriterfs " + srcDir + ": " + r.err + r.out;
  fs::rename(part, outPath, ec);
  if (ec)
    return "rename " + part + ": " + ec.message();
  return "";
}

}  // namespace stash::testkit
