#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/paths.h"

namespace stash {

// rel joined under base, refusing anything that would leave base: an absolute
// rel, or one whose cleaned form starts with "..". Symbolic links are not
// resolved. Error: "unsafe path %q" with rel as given. "" and "." give base.
Result<std::string> safeJoin(std::string_view base, std::string_view rel);

// A destination the manifest names (an item's or a file's dest): safeJoin
// under the kit root, refused with "unsafe path %q" as well when it is
// kit.json or lies in state/, the daemon's own settings and progress
// (compared without regard to letter case, as on the drives kits live on).
Result<std::string> kitDest(std::string_view root, std::string_view dest);

// Refuses with "unsafe path %q" (rel as given) unless the real path of
// path's folder, as far as it exists, lies inside the real path of root: a
// symbolic link inside the kit must not lead a write, rename or removal out
// of it. Call it before creating path's folders.
Status insideRealRoot(const std::string& root, const std::string& path, std::string_view rel);

}  // namespace stash
