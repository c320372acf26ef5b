// Header lists, request helpers, URL helpers and the common answers.

#include <algorithm>
#include <cstdint>

#include "core/base/http.h"
#include "core/base/markup.h"
#include "core/base/paths.h"
#include "core/base/strf.h"

namespace stash::http {

// --- Headers -----------------------------------------------------------------

std::string Headers::get(std::string_view name) const {
  // A linear scan in insertion order, so the first of several same-named headers wins.
  for (const auto& h : list_) {
    if (equalFold(h.name, name))
      return h.value;
  }
  // A missing header and one with an empty value both read as ""; has() tells them apart.
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(list_.begin(), list_.end(),
                     [&](const Header& h) { return equalFold(h.name, name); });
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  // Copies each match in list order, for headers that may repeat, such as Set-Cookie, where get()
  // would show just the first.
  for (const auto& h : list_) {
    if (equalFold(h.name, name))
      out.push_back(h.value);
  }
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  // Keep the first position so a replaced header stays where it was.
  auto it = std::find_if(list_.begin(), list_.end(),
                         [&](const Header& h) { return equalFold(h.name, name); });
  if (it == list_.end()) {
    add(name, value);
    return;
  }
  // The value changes but the stored name keeps its old spelling. Only entries after this one are
  // then erased, so exactly one match is left.
  it->value = std::string(value);
  list_.erase(std::remove_if(std::next(it), list_.end(),
                             [&](const Header& h) { return equalFold(h.name, name); }),
              list_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  list_.push_back(Header{std::string(name), std::string(value)});
}

void Headers::remove(std::string_view name) {
  // The name must not be a view of a header in this list: remove_if moves entries while it is
  // still comparing against it.
  list_.erase(std::remove_if(list_.begin(), list_.end(),
                             [&](const Header& h) { return equalFold(h.name, name); }),
              list_.end());
}

// --- Percent-encoding ----------------------------------------------------------

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Plain ASCII ranges instead of isalnum, so the locale has no say and bytes from 0x80 up are
// escaped.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// The byte must be unsigned: a negative char shifted right would index before kHex. Byte 0x5C
// gives 5 and 12, so "%5C".
void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

// Decodes in a single pass, so a decoded '%' is not read again: "%2541" becomes "%41", not "A". On
// false, out holds the part decoded before the bad escape. The input must not be a view of out,
// which is cleared first.
bool percentDecode(std::string_view in, std::string& out, bool plusIsSpace) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input. "%4" has size 2, and 0 + 2 >= 2 fails it before
      // in[2] is touched.
      if (i + 2 >= in.size())
        return false;
      int hi = hexDigitValue(in[i + 1]), lo = hexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0)
        return false;
      // "%41" gives 4 * 16 + 1 = 65, which is 'A'.
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own step passes the '%'.
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

// Bytes in keep stay as they are on top of the unreserved ones. Putting '%' in keep would stop the
// result from decoding back to the input.
std::string percentEncode(std::string_view in, std::string_view keep) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (isUnreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// Encodes one key or value, not a whole query, since '&' and '=' are escaped too. A real '+'
// becomes "%2B", so it stays distinct from a space when percentDecode runs with plusIsSpace set.
std::string percentEncodeQuery(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string percentEncodePath(std::string_view in) {
  // Sub-delimiters, ':', '@' and '/' mean the same escaped or not in a path;
  // everything else (notably '?', '#', '%', '\\' and controls) is escaped so
  // the result reads back as the same path.
  return percentEncode(in, "/!$&'()*+,;=:@");
}

// --- Paths -----------------------------------------------------------------------

std::string cleanPath(std::string_view p) {
  // Rooted first, so ".." never climbs above the root.
  std::string out = cleanFilePath("/" + std::string(p));
  // Puts back the final slash that cleaning drops, because folder and file paths differ to the
  // router: "/a/b/../" is cleaned to "/a" and returned as "/a/". The root already ends in its
  // slash.
  if (p.ends_with('/') && out != "/")
    out += '/';
  return out;
}

// Both outputs are cleared first and filled only just before a true return, so they are empty
// after a failure. The port is not checked to be a number, and "host:" gives the same empty port
// as "host".
bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos)
      return false;
    // For "[::1]:5000" close is 4, so inside is the three characters "::1" and rest is ":5000".
    std::string_view inside = hp.substr(1, close - 1);
    std::string_view rest = hp.substr(close + 1);
    if (inside.find_first_of("[]") != std::string_view::npos)
      return false;
    if (!rest.empty() && rest.front() != ':')
      return false;
    if (!rest.empty())
      rest.remove_prefix(1);
    // With its leading colon gone, rest must be the port alone: "[::1]:1:2" leaves "1:2" and is
    // refused.
    if (rest.find_first_of("[]:") != std::string_view::npos)
      return false;
    host = std::string(inside);
    port = std::string(rest);
    return true;
  }
  if (hp.find_first_of("[]") != std::string_view::npos)
    return false;
  size_t colon = hp.find(':');
  if (colon == std::string_view::npos) {
    host = std::string(hp);
    return true;
  }
  // A bare IPv6 address has several colons and cannot be split.
  if (hp.find(':', colon + 1) != std::string_view::npos)
    return false;
  host = std::string(hp.substr(0, colon));
  port = std::string(hp.substr(colon + 1));
  return true;
}

// --- Request helpers -------------------------------------------------------------

namespace {

// Calls f(key, value) for each well-formed pair of the query, decoded.
template <class F>
void eachQueryPair(std::string_view q, F&& f) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // Moves on before the pair is looked at, so every continue below still makes progress.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty())
      continue;
    // Splitting comes before decoding, so an escaped '&' or '=' stays part of its key or value.
    // Just the first '=' splits: "x=1=2" has the value "1=2". Without one, the whole pair is the
    // key and the value is empty.
    size_t eq = pair.find('=');
    std::string key, value;
    if (!percentDecode(pair.substr(0, eq), key, true))
      continue;
    if (eq != std::string_view::npos && !percentDecode(pair.substr(eq + 1), value, true))
      continue;
    // The callback returns true to end the walk early.
    if (f(key, value))
      return;
  }
}

}  // namespace

// The first pair with this key wins. An absent key and an empty value both give "", so use
// hasQuery() to tell them apart.
std::string Request::query(std::string_view key) const {
  std::string found;
  eachQueryPair(rawQuery, [&](const std::string& k, std::string& v) {
    if (k != key)
      return false;
    found = std::move(v);
    return true;
  });
  return found;
}

bool Request::hasQuery(std::string_view key) const {
  bool found = false;
  eachQueryPair(rawQuery, [&](const std::string& k, const std::string&) {
    // The walk stops at the first true, so a match is not overwritten by a later pair.
    found = k == key;
    return found;
  });
  return found;
}

// Reads until the body reports 0 bytes. Going over the cap is an error rather than a cut-off
// result, and a read error is passed on with the partial text dropped. A request without a body
// gives "".
Result<std::string> Request::readBody(size_t cap) {
  std::string out;
  if (!body)
    return out;
  // A declared length within the cap is room taken once, not grown into.
  long long declared = 0;
  // The header is just a hint for the reservation. A length above the cap reserves nothing, and
  // the loop below enforces the cap on the bytes that really arrive.
  if (parseInt(trimSpace(header("Content-Length")), declared) && declared > 0 &&
      static_cast<unsigned long long>(declared) <= cap)
    out.reserve(static_cast<size_t>(declared));
  char buf[16384];
  for (;;) {
    // Never ask for more than one byte past the cap: enough to tell "too large".
    size_t left = cap - std::min(cap, out.size());
    // With a cap of SIZE_MAX, left + 1 would wrap to 0, and a read of 0 bytes would look like the
    // end of the body. With cap 9 and 9 bytes held, left is 0 and room is 1, so a tenth byte shows
    // the excess.
    size_t room = left == SIZE_MAX ? left : left + 1;
    auto n = body->read(buf, std::min(sizeof buf, room));
    if (!n)
      return fail(n.error());
    if (*n == 0)
      return out;
    out.append(buf, *n);
    if (out.size() > cap)
      return fail(ErrorKind::badInput, "http: request body too large");
  }
}

// --- Common answers --------------------------------------------------------------

void writeText(ResponseWriter& w, int status, std::string_view text, std::string_view contentType) {
  // The headers go in before writeHead, and set() replaces whatever the handler had put under
  // these names.
  w.headers().set("Content-Type", contentType);
  w.headers().set("X-Content-Type-Options", "nosniff");
  w.headers().set("Content-Length", std::to_string(text.size()));
  w.writeHead(status);
  w.write(text);
}

namespace {

bool hasScheme(std::string_view loc) {
  size_t colon = loc.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return false;
  for (size_t i = 0; i < colon; i++) {
    char c = loc[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok)
      return false;
  }
  return true;
}

}  // namespace

// A location with a scheme or a leading slash is sent as given. Others are resolved: for path
// "/maps/a/b", "../c?x=1" becomes "/maps/a/../c", is cleaned to "/maps/c" and gets its query back.
void redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  std::string loc(location);
  if (!hasScheme(loc) && !startsWith(loc, "/")) {
    // Relative to the folder of the request's path.
    std::string_view base = r.path;
    // Cuts after the last slash. If there is none, npos + 1 wraps to 0 and the base is empty;
    // cleanPath then roots the result.
    base = base.substr(0, base.rfind('/') + 1);
    std::string query;
    // The query is set aside so that cleaning cannot collapse a ".." or "//" inside it.
    if (size_t q = loc.find('?'); q != std::string::npos) {
      query = loc.substr(q);
      loc.resize(q);
    }
    bool trailing = !loc.empty() && loc.back() == '/';
    loc = cleanPath(std::string(base) + loc);
    if (trailing && loc.back() != '/')
      loc += '/';
    loc += query;
  }
  w.headers().set("Location", loc);
  // The small page with a link is for GET and HEAD; other methods get an explicitly empty body.
  if (r.method == "GET" || r.method == "HEAD") {
    writeText(w, status,
              "<a href=\"" + htmlEscape(loc) + "\">" + std::string(statusText(status)) + "</a>.\n",
              "text/html; charset=utf-8");
  } else {
    w.headers().set("Content-Length", "0");
    w.writeHead(status);
  }
}

namespace {

struct StatusName {
  int code;
  std::string_view text;
};

// Searched from the top, so the order by code is for readers; a repeated code would never be
// reached.
constexpr StatusName kStatusNames[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {499, "Client Closed Request"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

// The view points at a string literal and stays valid for the whole program. A code not in the
// table gives an empty view.
std::string_view statusText(int status) {
  for (const auto& s : kStatusNames) {
    if (s.code == status)
      return s.text;
  }
  return {};
}

void notFound(ResponseWriter& w) {
  writeText(w, 404, "404 page not found\n");
}

}  // namespace stash::http
