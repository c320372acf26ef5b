// Content types (by extension and by sniffing) and HTTP dates.

#include <array>
#include <cstdio>
#include <cstring>

#include "core/base/fs.h"
#include "core/base/http.h"
#include "core/base/strf.h"

namespace stash::http {

namespace {

struct ExtType {
  std::string_view ext, type;
};

// Each entry keeps its leading dot, so only an extension passed with its dot can match.
constexpr ExtType kExtTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".gpx", "application/gpx+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".pdf", "application/pdf"},
    {".wasm", "application/wasm"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".mp3", "audio/mpeg"},
    {".ogg", "audio/ogg"},
    {".oga", "audio/ogg"},
    {".opus", "audio/ogg"},
    {".wav", "audio/wav"},
    {".m4a", "audio/mp4"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".pmtiles", "application/octet-stream"},
    {".pbf", "application/x-protobuf"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
};

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

// Whether s is UTF-8 throughout, allowing a sequence cut short at the very end
// (the sniffed bytes are a prefix of the file).
bool validUtf8Prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence. 0x80 to 0xBF only continue a sequence, 0xC0
    // and 0xC1 could only start overlong forms, and bytes above 0xF4 would lie past U+10FFFF, so
    // these get 0 and fail.
    size_t n = c < 0x80                   ? 1
               : (c >= 0xC2 && c <= 0xDF) ? 2
               : (c >= 0xE0 && c <= 0xEF) ? 3
               : (c >= 0xF0 && c <= 0xF4) ? 4
                                          : 0;
    if (n == 0)
      return false;
    for (size_t k = 1; k < n; k++) {
      // Running out of bytes inside a sequence counts as valid. With s = E2 82, n is 3: k = 1
      // checks 82, then k = 2 reaches the end and returns true. A wrong byte before the end still
      // fails.
      if (i + k >= s.size())
        return true;
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
        return false;
    }
    i += n;
  }
  return true;
}

// Tab, line feed, form feed, carriage return and escape (0x09, 0x0A, 0x0C, 0x0D, 0x1B) are left
// out because plain text may hold them. Bytes from 0x20 up are left to the UTF-8 check.
bool isBinaryControl(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

// Returns an empty string both for a name without an extension and for an unknown one. Letter case
// is ignored, so ".JPG" gives image/jpeg.
std::string contentTypeByExtension(std::string_view name) {
  const std::string_view ext = fsx::extension(name);
  if (ext.empty())
    return {};
  for (const auto& e : kExtTypes) {
    if (equalFold(e.ext, ext))
      return std::string(e.type);
  }
  return {};
}

// The tests run from specific to general: markup, fixed signatures, containers, then text or
// binary. The result is never empty; empty input passes every check and comes out as plain text.
std::string sniffContentType(std::string_view head) {
  // This cut can split a UTF-8 sequence, which is why validUtf8Prefix accepts an unfinished one at
  // the end.
  head = head.substr(0, 512);
  // Markup may follow leading white space.
  std::string_view t = head;
  // strchr also finds the terminating NUL of its list, so a NUL byte must be ruled out separately
  // or it would be skipped as white space.
  while (!t.empty() && std::strchr("\t\n\x0c\r ", t.front()) && t.front() != '\0')
    t.remove_prefix(1);
  static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                                   "<HTML",
                                                   "<HEAD",
                                                   "<SCRIPT",
                                                   "<IFRAME",
                                                   "<H1",
                                                   "<DIV",
                                                   "<FONT",
                                                   "<TABLE",
                                                   "<A",
                                                   "<STYLE",
                                                   "<TITLE",
                                                   "<B",
                                                   "<BODY",
                                                   "<BR",
                                                   "<P",
                                                   "<!--"};
  for (auto tag : kHtmlTags) {
    // The tag must end there: "<B" matches "<b>" and "<b " but not "<base".
    if (hasPrefixFold(t, tag) && t.size() > tag.size() &&
        (t[tag.size()] == ' ' || t[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (startsWith(t, "<?xml"))
    return "text/xml; charset=utf-8";

  struct Magic {
    std::string_view bytes, type;
  };
  // Signatures that contain a NUL carry an explicit length, since building a view from a plain
  // literal stops at the first NUL. The wasm literal is in two pieces because "\x00a" would be
  // read as one hex escape.
  static constexpr Magic kMagic[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"BM", "image/bmp"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
      {std::string_view("OggS\x00", 5), "application/ogg"},
      {"ID3", "audio/mpeg"},
      {std::string_view("\x00"
                        "asm",
                        4),
       "application/wasm"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"PMTiles", "application/octet-stream"},
  };
  // Signatures are compared with head, not t, as they must sit at the very first byte. They also
  // come before the control byte scan, so UTF-16 text with a byte order mark is recognised despite
  // its NUL bytes.
  for (const auto& m : kMagic) {
    if (startsWith(head, m.bytes))
      return std::string(m.type);
  }
  // RIFF containers: "RIFF" size(4) form(4).
  if (head.size() >= 12 && startsWith(head, "RIFF")) {
    std::string_view form = head.substr(8, 4);
    if (form == "WEBP")
      return "image/webp";
    if (form == "WAVE")
      return "audio/wave";
    if (form == "AVI ")
      return "video/avi";
  }
  // These files begin with a four-byte box size, so "ftyp" sits at offset 4 and the brand at
  // offset 8. Any brand not picked out below is reported as MP4 video.
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") {
    std::string_view brand = head.substr(8, 4);
    if (brand == "avif")
      return "image/avif";
    if (brand.substr(0, 3) == "M4A")
      return "audio/mp4";
    return "video/mp4";
  }
  for (unsigned char c : head) {
    if (isBinaryControl(c))
      return "application/octet-stream";
  }
  if (!validUtf8Prefix(head))
    return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

// --- Dates -------------------------------------------------------------------

namespace {

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The comparison is case-sensitive, so "nov" gives -1 and makeTime refuses the date.
int monthIndex(const char* m) {
  for (size_t i = 0; i < kMonths.size(); i++) {
    if (std::strcmp(kMonths[i], m) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

// Leaves out untouched when a field is out of range. Second 60 is let through for leap seconds,
// and timegm carries it over: 23:59:60 on 31 Dec becomes 00:00:00 on 1 Jan.
bool makeTime(int year, const char* mon, int day, int h, int m, int s, std::time_t& out) {
  int mi = monthIndex(mon);
  if (mi < 0 || day < 1 || day > 31 || h > 23 || m > 59 || s > 60 || h < 0 || m < 0 || s < 0)
    return false;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mi;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  out = timegm(&tm);
  return true;
}

}  // namespace

// Names come from the fixed English tables, so the process locale cannot change them. Time 0 gives
// "Thu, 01 Jan 1970 00:00:00 GMT".
std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return strf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[static_cast<size_t>(tm.tm_wday)],
              tm.tm_mday, kMonths[static_cast<size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
              tm.tm_min, tm.tm_sec);
}

// Tries three formats in turn and changes out only on success. The weekday must be letters but is
// not compared with the date.
bool parseHttpDate(std::string_view text, std::time_t& out) {
  if (text.size() > 64)
    return false;
  std::string s(text);
  char mon[4] = {};
  // sscanf does not count %n in its result, so six conversions can succeed even if " GMT" is
  // missing. Then used stays 0 and differs from len; trailing text makes it smaller than len. Both
  // are refused.
  int day = 0, year = 0, h = 0, m = 0, sec = 0, used = 0;
  const int len = static_cast<int>(s.size());
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (std::sscanf(s.c_str(), "%*3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", &day, mon, &year,
                  &h, &m, &sec, &used) == 6 &&
      used == len) {
    return makeTime(year, mon, day, h, m, sec, out);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  used = 0;
  if (std::sscanf(s.c_str(), "%*[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", &day, mon, &year,
                  &h, &m, &sec, &used) == 6 &&
      used == len) {
    // Two-digit years below 70 belong to the 2000s: 94 becomes 1994 and 25 becomes 2025.
    return makeTime(year + (year < 70 ? 2000 : 1900), mon, day, h, m, sec, out);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  used = 0;
  // The month comes before the day here and the year comes last. %2d skips leading blanks, so the
  // padded day in "Nov  6" is read as 6.
  if (std::sscanf(s.c_str(), "%*3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", mon, &day, &h, &m,
                  &sec, &year, &used) == 6 &&
      used == len) {
    return makeTime(year, mon, day, h, m, sec, out);
  }
  return false;
}

}  // namespace stash::http
