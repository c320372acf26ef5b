#pragma once
// The browser interface compiled into the daemon: a read-only file set whose
// names are relative to the interface folder ("index.html", "vendor/pmtiles.js").

#include <string_view>
#include <vector>

namespace stash::ui {

struct UiFile {
  std::string_view path;
  std::string_view bytes;
};

// Every compiled-in file, in build order.
const std::vector<UiFile>& uiFiles();
// The file of that exact name, or nullptr.
const UiFile* findUiFile(std::string_view path);

}  // namespace stash::ui
