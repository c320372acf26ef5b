/*
 * Finds a compiled-in file by its exact, case-sensitive name.
 */
#include "ui/ui_files.h"

namespace stash::ui {

const UiFile* findUiFile(std::string_view path) {
  for (const auto& f : uiFiles()) {
    if (f.path == path)
      return &f;
  }
  return nullptr;
}

}  // namespace stash::ui
