#pragma once
// Lexical path rules shared by every place that turns outside text into a
// path: one cleaner and one containment test.

#include <string>
#include <string_view>

namespace stash {

// Lexical clean of a slash-separated path, as Go's path.Clean: repeated
// slashes collapse, "." elements go, ".." removes the element before it (and
// is dropped at the root of an absolute path). "" gives ".".
std::string cleanFilePath(std::string_view p);

// Whether path is base itself or lies below it. Both must be clean and
// absolute (cleanFilePath, fsx::absolutePath or realpath); "/" holds every
// absolute path.
bool isWithin(std::string_view base, std::string_view path);

}  // namespace stash
