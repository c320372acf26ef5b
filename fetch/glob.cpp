// The include filter of archive items: globs over member paths, segment by
// segment.

#include <algorithm>
#include <optional>

#include "fetch/archive.h"

namespace stash {

namespace {

// One character: a UTF-8 sequence, or a lone byte when the text is not
// valid there (kept distinct from every real character).
struct Rune {
  uint32_t value;
  size_t len;
};

Rune nextRune(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80)
    return {c, 1};
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size())
    return {0x110000u + c, 1};
  uint32_t v = c & (0x7F >> n);
  for (size_t k = 1; k < n; k++) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80)
      return {0x110000u + c, 1};
    v = (v << 6) | (d & 0x3F);
  }
  return {v, n};
}

struct Token {
  enum Kind { star, any, cls, lit } kind;
  uint32_t ch = 0;                                    // lit
  bool negate = false;                                // cls
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // cls
};

// A class bound: one character, "\\" quoting the next; "-" and "]" must be
// quoted.
std::optional<uint32_t> classChar(std::string_view p, size_t& i) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']')
    return std::nullopt;
  if (p[i] == '\\') {
    if (++i >= p.size())
      return std::nullopt;
  }
  Rune r = nextRune(p, i);
  i += r.len;
  return r.value;
}

// The segment as tokens; nullopt when it is malformed.
std::optional<std::vector<Token>> compile(std::string_view p) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '*') {
      if (out.empty() || out.back().kind != Token::star)
        out.push_back(Token{Token::star, 0, false, {}});
      i++;
    } else if (c == '?') {
      out.push_back(Token{Token::any, 0, false, {}});
      i++;
    } else if (c == '[') {
      Token t{Token::cls, 0, false, {}};
      i++;
      if (i < p.size() && p[i] == '^') {
        t.negate = true;
        i++;
      }
      for (;;) {
        if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
          i++;
          break;
        }
        auto lo = classChar(p, i);
        if (!lo)
          return std::nullopt;
        uint32_t hi = *lo;
        if (i < p.size() && p[i] == '-') {
          i++;
          auto h = classChar(p, i);
          if (!h)
            return std::nullopt;
          hi = *h;
        }
        t.ranges.emplace_back(*lo, hi);
      }
      out.push_back(std::move(t));
    } else {
      if (c == '\\' && ++i >= p.size())
        return std::nullopt;
      Rune r = nextRune(p, i);
      out.push_back(Token{Token::lit, r.value, false, {}});
      i += r.len;
    }
  }
  return out;
}

bool matchOne(const Token& t, uint32_t ch) {
  switch (t.kind) {
    case Token::any:
      return true;
    case Token::lit:
      return t.ch == ch;
    case Token::cls: {
      bool in = false;
      for (auto [lo, hi] : t.ranges)
        in = in || (lo <= ch && ch <= hi);
      return in != t.negate;
    }
    case Token::star:
      return false;
  }
  return false;
}

// Wildcard matching with one back-tracking point: at most pattern length
// times name length steps, whatever the pattern.
bool matchTokens(const std::vector<Token>& t, std::string_view name) {
  std::vector<uint32_t> runes;
  for (size_t i = 0; i < name.size();) {
    Rune r = nextRune(name, i);
    runes.push_back(r.value);
    i += r.len;
  }
  size_t ti = 0, ni = 0;
  std::optional<size_t> starT, starN;
  while (ni < runes.size()) {
    if (ti < t.size() && t[ti].kind == Token::star) {
      starT = ti++;
      starN = ni;
    } else if (ti < t.size() && matchOne(t[ti], runes[ni])) {
      ti++;
      ni++;
    } else if (starT) {
      ti = *starT + 1;
      ni = ++*starN;
    } else {
      return false;
    }
  }
  while (ti < t.size() && t[ti].kind == Token::star)
    ti++;
  return ti == t.size();
}

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/')
    s.remove_prefix(1);
  while (!s.empty() && s.back() == '/')
    s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto k = s.find('/');
    out.push_back(s.substr(0, k));
    if (k == std::string_view::npos)
      return out;
    s.remove_prefix(k + 1);
  }
}

}  // namespace

// The pattern is walked once, segment by segment, keeping the set of name
// positions the pattern so far can have reached: time and memory grow with
// pattern segments times name segments, however many "**" there are.
bool globSegs(const std::vector<std::string_view>& pattern,
              const std::vector<std::string_view>& name) {
  const size_t n = name.size();
  std::vector<char> reached(n + 1, 0), next(n + 1, 0);
  reached[0] = 1;
  for (size_t pi = 0; pi < pattern.size(); pi++) {
    std::fill(next.begin(), next.end(), 0);
    if (pattern[pi] == "**") {
      char any = 0;
      for (size_t k = 0; k <= n; k++) {
        any |= reached[k];
        next[k] = any;
      }
    } else {
      auto toks = compile(pattern[pi]);
      if (!toks)
        return false;
      for (size_t k = 0; k < n; k++) {
        if (reached[k] && matchTokens(*toks, name[k]))
          next[k + 1] = 1;
      }
    }
    reached.swap(next);
  }
  return reached[n] != 0;
}

bool globMatch(std::string_view pattern, std::string_view name) {
  return globSegs(split(trimSlashes(pattern)), split(trimSlashes(name)));
}

bool includeEntry(const std::vector<std::string>& include, std::string_view name) {
  if (include.empty())
    return true;
  if (name.starts_with("./"))
    name.remove_prefix(2);
  for (const auto& p : include) {
    if (globMatch(p, name))
      return true;
  }
  return false;
}

}  // namespace stash
