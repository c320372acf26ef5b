#pragma once
// Single tiles out of the kit's local archives (maps/*.pmtiles) for /tiles/.
// An archive is opened once, with its header and root directory kept in
// memory and a small cache of leaf directories, and reopened when its file
// is replaced (a new modification time).

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"
#include "core/base/fs.h"
#include "core/base/http.h"
#include "core/kit.h"
#include "maps/pmtiles.h"

namespace stash {

// Leaf directories kept per archive; the cache is emptied when it would grow
// past this plus one.
inline constexpr size_t kLeafCacheLimit = 256;
// Directory levels followed from the root before a tile counts as absent.
inline constexpr int kMaxDirDepth = 4;

// The file facts that tell a replaced archive from the one that was opened.
struct fileStamp {
  timespec mod{};
  off_t size = 0;
  ino_t ino = 0;
  bool operator==(const fileStamp& o) const {
    return mod.tv_sec == o.mod.tv_sec && mod.tv_nsec == o.mod.tv_nsec && size == o.size &&
           ino == o.ino;
  }
};

// One open local archive. Look-ups hold mu for their whole length; the file
// is closed when the last holder lets go, so a replaced archive stays usable
// by look-ups already under way.
struct localArchive {
  std::mutex mu;
  fsx::Fd f;
  std::string path;
  fileStamp stamp;
  pmHeader h;
  std::vector<pmEntry> root;
  std::unordered_map<uint64_t, std::vector<pmEntry>> leaf;  // by offset in the leaf section

  // The tile's bytes as stored (still compressed when the archive says so);
  // nullopt when the archive has no such tile. Errors: the read or decode of
  // a leaf directory or of the tile. Takes mu.
  Result<std::optional<std::string>> tile(uint8_t z, uint32_t x, uint32_t y);
};

// The daemon's open archives by full path, guarded by mu (held while an
// archive is opened or replaced, never during tile reads).
struct archiveCache {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<localArchive>> open;
};

// The archive at path, from the cache when its file is unchanged. Errors:
// the file's status or open, the header, or the root directory.
Result<std::shared_ptr<localArchive>> openArchive(archiveCache& cache, const std::string& path);

// The entry of a sorted directory that answers for id: the one starting at
// id, else the one before it when it is a leaf pointer or its run covers id;
// nullptr when none does.
const pmEntry* findEntry(const std::vector<pmEntry>& dir, uint64_t id);

// /tiles/<file>.pmtiles/<z>/<x>/<y>[.ext], any method: 200 with the tile
// (Content-Type by tile type, Content-Encoding gzip for gzip tiles, a day's
// Cache-Control), 204 when the archive has no such tile or it cannot be
// read, 404 "404 page not found" for a bad path, an archive that cannot be
// opened, or coordinates out of range.
void handleTiles(Kit& kit, http::Request& r, http::ResponseWriter& w);

// The kit's archive cache (set up by setupMaps; a process-wide one before).
archiveCache& archivesOf(Kit& kit);

}  // namespace stash
