#pragma once
// Markup to plain text: stripTags for short fields (titles, descriptions),
// htmlToText for whole pages, and HTML character-reference decoding as HTML5
// defines it for text content.

#include <string>
#include <string_view>

namespace stash {

// Every character reference decoded: named ones by the HTML5 table (the
// longest name that matches, with or without ";" where HTML allows that),
// decimal and hexadecimal ones with HTML5's replacements (0, surrogates and
// values past U+10FFFF give U+FFFD; 0x80..0x9F map as Windows-1252). A "&"
// that starts no reference stays as it is.
std::string decodeEntities(std::string_view text);

// Deletes every "<...>" tag, decodes character references and trims white
// space at both ends.
std::string stripTags(std::string_view markup);

struct PageText {
  std::string title;  // the first non-empty h1, else the title element
  std::string text;   // readable text: one block per line, list items as "- ",
                      // table cells separated by " | ", at most one blank line
};

// A whole HTML page as readable text. Scripts, styles, navigation and the
// like are dropped with their content.
PageText htmlToText(std::string_view html);

}  // namespace stash
