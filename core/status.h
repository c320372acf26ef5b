#pragma once
// The kit status record: what the kit is and what state it is in.

#include <string>
#include <vector>

#include "core/base/http.h"
#include "core/base/json.h"
#include "core/kit.h"
#include "core/manifest.h"

namespace stash {

inline constexpr const char* kItemMarker = ".stashd-item.json";

// The status record (members sorted by name). Reads the manifest, the
// settings, the file system, the supervisors, the fetch state and the online
// cache (which may probe).
json::Json status(Kit& kit);

// Whether an item is on the drive.
bool itemPresent(const Kit& kit, const Item& item);

// Whether dir holds the marker of a finished archive item from url.
bool archiveDone(const std::string& dir, const std::string& url);

// Every library/*.zim under the root (case matters), full paths, sorted.
std::vector<std::string> zimFiles(const Kit& kit);

// "" for "", else path relative to base, or path itself without such a form.
std::string relOrEmpty(const std::string& base, const std::string& path);

// /api/status: the record, always 200.
void handleStatus(Kit& kit, http::Request& r, http::ResponseWriter& w);

}  // namespace stash
