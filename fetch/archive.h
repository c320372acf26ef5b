#pragma once
// Archive items: unpacking zip and tar.gz members into a folder, never
// letting a member or a link land outside it.

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace stash {

// The marker .stashd-item.json at the top of an unpacked item folder.
struct archiveMarker {
  std::string url;        // the item's url at the time of unpacking
  std::string extracted;  // RFC 3339, UTC
  static constexpr auto members = std::tuple{json::member("url", &archiveMarker::url),
                                             json::member("extracted", &archiveMarker::extracted)};
};

// Unpack the archive's members admitted by include into dest (which exists).
// A member whose name leaves dest, or whose path runs through a symbolic
// link, ends the unpacking with "unsafe path %q"; links that would point out
// of dest are logged and passed over. A fired stop ends it between members
// with the cancellation.
Status extractTarGz(const std::string& archive, const std::string& dest,
                    const std::vector<std::string>& include, std::stop_token stop = {});
Status extractZip(const std::string& archive, const std::string& dest,
                  const std::vector<std::string>& include, std::stop_token stop = {});

// The member filter: an empty list admits all; "./" in front of a name is
// ignored.
bool includeEntry(const std::vector<std::string>& include, std::string_view name);
// Segment-wise glob: "*", "?", "[a-z]", "[^x]", "\\" quoting within a
// segment; a segment "**" matches any number of whole segments. A malformed
// pattern matches nothing.
bool globMatch(std::string_view pattern, std::string_view name);
bool globSegs(const std::vector<std::string_view>& pattern,
              const std::vector<std::string_view>& name);

// Pulls content: up to n bytes into buf, 0 at the end.
using ContentReader = std::function<Result<size_t>(char* buf, size_t n)>;

// Creates path's folders (0755) and the file with perm | 0600, replacing a
// symbolic link at path instead of writing through it, and copies content
// to its end.
Status writeFile(const std::string& path, const ContentReader& content, unsigned perm);
// A link at linkPath to target, which must resolve strictly inside base:
// "absolute link target %q", "link escapes archive: %q". Where links cannot
// be made, the resolved file is copied instead.
Status makeSymlink(const std::string& base, const std::string& linkPath, const std::string& target);
// Copies source to target with source's permission bits.
Status copyFile(const std::string& source, const std::string& target);

// Refuses a path under base that runs through a symbolic link (checking the
// folders between base and path, and path itself when self is set), so no
// write can be steered out of base by links an archive made earlier.
Status noLinkBetween(const std::string& base, const std::string& path, std::string_view name,
                     bool self = false);

}  // namespace stash
