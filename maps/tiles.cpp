// The tile server: archives kept open, tile look-ups through the root and
// leaf directories, and the /tiles/ endpoint.

#include "maps/tiles.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/base/strf.h"
#include "core/safe_join.h"

namespace stash {

namespace {

// Answers tile requests from archive files that stay open between requests. handleTiles checks the
// path and coordinates, gets the archive from openArchive, and asks it for the tile; the look-up
// turns the coordinates into an id and follows directory entries from the root through leaf
// directories to the tile's bytes. openArchive compares a fresh stat of the path with the stamp
// taken at opening and reopens the file when they differ. Sections are read through readSection,
// which checks them against the size in that stamp.
Result<fileStamp> statFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(sysError("stat " + path, errno));
  return fileStamp{st.st_mtim, st.st_size, st.st_ino};
}

// Whether [offset, offset + length) lies inside a file of size bytes.
bool within(uint64_t offset, uint64_t length, off_t size) {
  // Compares by subtraction because offset + length could wrap around: for a size of 100 and an
  // offset of 90, lengths up to 10 pass.
  auto s = static_cast<uint64_t>(size);
  return offset <= s && length <= s - offset;
}

Result<std::string> readSection(const localArchive& a, uint64_t offset, uint64_t length,
                                const char* what) {
  if (!within(offset, length, a.stamp.size))
    return fail(ErrorKind::badInput, strf("%s: %s past the end of the file", a.path.c_str(), what));
  return fsx::readAt(a.f.get(), offset, static_cast<size_t>(length), a.path);
}

}  // namespace

const pmEntry* findEntry(const std::vector<pmEntry>& dir, uint64_t id) {
  // The first entry starting after id; the one before it is the candidate.
  auto it = std::upper_bound(dir.begin(), dir.end(), id,
                             [](uint64_t v, const pmEntry& e) { return v < e.tileID; });
  if (it == dir.begin())
    return nullptr;
  const pmEntry& e = *std::prev(it);
  // A run length of 0 marks a pointer to a leaf directory, which answers for whatever id falls to
  // it. Otherwise the run decides: an entry at 10 with run length 5 covers 14 (14 - 10 = 4) but
  // not 15.
  if (e.tileID == id || e.runLength == 0 || id - e.tileID < e.runLength)
    return &e;
  return nullptr;
}

Result<std::optional<std::string>> localArchive::tile(uint8_t z, uint32_t x, uint32_t y) {
  const uint64_t id = zxyToID(z, x, y);
  std::lock_guard lock(mu);
  const std::vector<pmEntry>* dir = &root;
  // A damaged leaf can point back at itself. The bound ends such a chain after the root and three
  // leaf directories have been searched, and the tile counts as absent.
  for (int depth = 0; depth < kMaxDirDepth; depth++) {
    const pmEntry* e = findEntry(*dir, id);
    if (!e)
      return std::nullopt;
    if (e->runLength > 0) {
      // Entry offsets are relative to the data section. The sum is checked before it is formed,
      // since a wrapped sum could land inside the file and pass the range check.
      if (e->offset > UINT64_MAX - h.dataOffset)
        return fail(ErrorKind::badInput, path + ": tile past the end of the file");
      auto data = readSection(*this, h.dataOffset + e->offset, e->length, "tile");
      if (!data)
        return std::unexpected(data.error());
      return std::optional<std::string>(std::move(*data));
    }
    auto cached = leaf.find(e->offset);
    if (cached == leaf.end()) {
      if (e->offset > UINT64_MAX - h.leafOffset)
        return fail(ErrorKind::badInput, path + ": leaf directory past the end of the file");
      auto bytes = readSection(*this, h.leafOffset + e->offset, e->length, "leaf directory");
      if (!bytes)
        return std::unexpected(bytes.error());
      auto entries = deserializeDir(*bytes, h.internalCompression);
      if (!entries)
        return std::unexpected(wrap(entries.error(), path));
      if (leaf.size() > kLeafCacheLimit)
        leaf.clear();
      cached = leaf.emplace(e->offset, std::move(*entries)).first;
    }
    dir = &cached->second;
  }
  return std::nullopt;
}

Result<std::shared_ptr<localArchive>> openArchive(archiveCache& cache, const std::string& path) {
  auto stamp = statFile(path);
  if (!stamp)
    return std::unexpected(stamp.error());
  // Held through the whole opening, so two requests for the same new path do not both open it.
  std::lock_guard lock(cache.mu);
  auto it = cache.open.find(path);
  if (it != cache.open.end()) {
    if (it->second->stamp == *stamp)
      return it->second;
    // Look-ups still holding the old archive keep it (and its file) alive.
    cache.open.erase(it);
  }
  auto a = std::make_shared<localArchive>();
  a->path = path;
  a->f = fsx::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!a->f.ok())
    return std::unexpected(sysError("open " + path, errno));
  // The size of the file that was opened, which may differ from the stat
  // above when it was replaced in between.
  struct stat st {};
  if (::fstat(a->f.get(), &st) != 0)
    return std::unexpected(sysError("stat " + path, errno));
  // Taken from the open descriptor, so the size used for range checks belongs to the file actually
  // being read.
  a->stamp = fileStamp{st.st_mtim, st.st_size, st.st_ino};
  auto head = fsx::readAt(a->f.get(), 0, kPMHeaderSize, path);
  if (!head)
    return std::unexpected(head.error());
  auto h = parsePMHeader(*head);
  if (!h)
    return std::unexpected(wrap(h.error(), path));
  a->h = *h;
  auto rootBytes = readSection(*a, h->rootOffset, h->rootLength, "root directory");
  if (!rootBytes)
    return std::unexpected(rootBytes.error());
  auto root = deserializeDir(*rootBytes, h->internalCompression);
  if (!root)
    return std::unexpected(wrap(root.error(), path));
  a->root = std::move(*root);
  // Stored only once the header and root directory have been decoded; a failed opening leaves
  // nothing behind and is tried again by the next request.
  cache.open[path] = a;
  return a;
}

archiveCache& archivesOf(Kit& kit) {
  if (kit.archives)
    return *kit.archives;
  static archiveCache fallback;
  return fallback;
}

void handleTiles(Kit& kit, http::Request& r, http::ResponseWriter& w) {
  // Byte-wise, so a name with any bytes but "/" matches as it would as text.
  static const RE2 kPath(R"(^/tiles/([^/]+\.pmtiles)/(\d+)/(\d+)/(\d+)(\.[a-z]+)?$)", RE2::Latin1);
  std::string name, zs, xs, ys;
  if (!RE2::FullMatch(r.path, kPath, &name, &zs, &xs, &ys)) {
    http::notFound(w);
    return;
  }
  auto path = safeJoin(kit.root + "/maps", name);
  if (!path) {
    http::notFound(w);
    return;
  }
  // The pattern admits digits only, so no value is negative. z is tested before the shifts that
  // use it, and at zoom z both x and y must be below 2^z, such as 0 to 7 at zoom 3.
  long long z = 0, x = 0, y = 0;
  // Digits too long for a number are out of range as well.
  if (!parseInt(zs, z) || !parseInt(xs, x) || !parseInt(ys, y) || z > 30 || x >= (1ll << z) ||
      y >= (1ll << z)) {
    http::notFound(w);
    return;
  }
  auto archive = openArchive(archivesOf(kit), *path);
  if (!archive) {
    http::notFound(w);
    return;
  }
  const localArchive& a = **archive;
  auto data =
      (*archive)->tile(static_cast<uint8_t>(z), static_cast<uint32_t>(x), static_cast<uint32_t>(y));
  // Leaves before any header is set, so an empty answer carries neither a content type nor a cache
  // lifetime.
  if (!data || !*data) {
    w.writeHead(204);
    return;
  }
  auto& hd = w.headers();
  // Stays empty for a tile type not listed below, and then no Content-Type is set here.
  std::string_view type;
  switch (a.h.tileType) {
    case kPMTileMVT:
      type = "application/x-protobuf";
      break;
    case kPMTilePNG:
      type = "image/png";
      break;
    case kPMTileJPEG:
      type = "image/jpeg";
      break;
    case kPMTileWebP:
      type = "image/webp";
      break;
    case kPMTileAVIF:
      type = "image/avif";
      break;
    default:
      break;
  }
  if (!type.empty())
    hd.set("Content-Type", type);
  if (a.h.tileCompression == kPMCompressionGzip)
    hd.set("Content-Encoding", "gzip");
  hd.set("Cache-Control", "public, max-age=86400");
  hd.set("Content-Length", std::to_string((*data)->size()));
  w.writeHead(200);
  w.write(**data);
}

}  // namespace stash
