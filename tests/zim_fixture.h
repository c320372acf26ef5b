#pragma once
// ZIM books for end-to-end tests, built with zimwriterfs from small HTML
// folders (tests/fixtures/zim/<book>/).

#include <string>

namespace stash::testkit {

struct ZimBook {
  std::string title = "Test book";
  std::string description = "A small book built by the tests";
  std::string language = "eng";  // ISO 639-3
  std::string name;              // --name; none when empty
  std::string tags;              // semicolon separated; none when empty
  std::string welcome = "index.html";
  bool fullText = true;  // false: --withoutFTIndex
};

// <source>/tests/fixtures/zim/<book>
std::string zimFixtureDir(const std::string& book);

// Builds a ZIM file at outPath from the HTML folder srcDir (which is left
// untouched: the folder is copied and a 48x48 PNG illustration added to the
// copy when it has none). The file appears at outPath whole, by a rename.
// Returns "" on success, else what went wrong with zimwriterfs's output.
std::string buildZim(const std::string& srcDir, const std::string& outPath,
                     const ZimBook& book = {});

// A 48x48 PNG, the illustration zimwriterfs insists on.
std::string illustrationPng();

}  // namespace stash::testkit
