#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace stash {

// rel joined under base, refusing anything that would leave base: an absolute
// rel, or one whose cleaned form starts with "..". Symbolic links are not
// resolved. Error: "unsafe path %q" with rel as given. "" and "." give base.
Result<std::string> safeJoin(std::string_view base, std::string_view rel);

// Lexical clean of a slash-separated path, as Go's path.Clean.
std::string cleanFilePath(std::string_view p);

}  // namespace stash
