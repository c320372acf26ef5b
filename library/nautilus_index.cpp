// The index script database.js of a nautilus document collection: one object
// per line, such as
//   {"_id": "3", "ti": "Water manual", "dsc": "...", "aut": "...", "fp": ["water.pdf"]},
// read with three patterns rather than a JavaScript parser, so that a hostile
// or huge script costs time linear in its length (RE2 never backtracks).

#include <re2/re2.h>

#include "library/zim_client.h"

namespace stash {

namespace {

RE2::Options bytewise() {
  // Every literal of the patterns is ASCII, so matching bytes (Latin-1) reads
  // valid UTF-8 the same way and does not stop at an invalid byte.
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

}  // namespace

std::string pyUnquote(std::string_view lit) {
  if (lit.size() >= 2)
    lit = lit.substr(1, lit.size() - 2);
  std::string out;
  out.reserve(lit.size());
  for (size_t i = 0; i < lit.size(); i++) {
    if (lit[i] == '\\' && i + 1 < lit.size()) {
      char n = lit[i + 1];
      if (n == '\'' || n == '"' || n == '\\') {
        out += n;
        i++;
        continue;
      }
      if (n == 'n') {
        out += ' ';
        i++;
        continue;
      }
    }
    out += lit[i];
  }
  return out;
}

std::vector<nautDoc> parseNautilus(std::string_view script) {
  static const RE2 object(R"re(\{\s*['"]_id['"][^\n]*\})re", bytewise());
  static const RE2 field(R"re(['"](ti|dsc|aut)['"]\s*:\s*('(?:\\.|[^'\\])*'|"(?:\\.|[^"\\])*"))re",
                         bytewise());
  static const RE2 files(R"re(['"]fp['"]\s*:\s*\[\s*('(?:\\.|[^'\\])*'|"(?:\\.|[^"\\])*"))re",
                         bytewise());

  std::vector<nautDoc> docs;
  const re2::StringPiece text(script.data(), script.size());
  re2::StringPiece m;
  for (size_t pos = 0;
       pos < text.size() && object.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1);
       pos = static_cast<size_t>(m.end() - text.begin())) {
    nautDoc d;
    re2::StringPiece obj = m, key, lit;
    while (RE2::FindAndConsume(&obj, field, &key, &lit)) {
      std::string v = pyUnquote(std::string_view(lit.data(), lit.size()));
      if (key == "ti") {
        d.title = std::move(v);
      } else if (key == "dsc") {
        d.desc = std::move(v);
      } else {
        d.author = std::move(v);
      }
    }
    if (RE2::PartialMatch(m, files, &lit))
      d.file = pyUnquote(std::string_view(lit.data(), lit.size()));
    if (!d.title.empty() || !d.file.empty())
      docs.push_back(std::move(d));
  }
  return docs;
}

}  // namespace stash
