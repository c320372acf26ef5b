// The extract: read the remote header and directories, choose the wanted
// entries and their distinct contents, lay out the new archive, and resume
// or start its part file.

#include "maps/extract.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "core/base/fs.h"
#include "core/base/strf.h"
#include "maps/extract_copy.h"
#include "maps/pmtiles.h"

namespace stash {

namespace {

// Sums that would pass 64 bits stay at UINT64_MAX. Offsets and run lengths come from the remote
// file, and a wrapped sum would look like a small, valid position.
uint64_t addSat(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Needs sorted, disjoint ranges. The search finds the first range that ends after start; only that
// one has to be tested. With [10,20) and [30,40), asking for [20,30) lands on the second range,
// whose start 30 is not below 30, so the answer is false.
bool overlaps(const std::vector<idRange>& wanted, uint64_t start, uint64_t end) {
  auto it = std::upper_bound(wanted.begin(), wanted.end(), start,
                             [](uint64_t v, const idRange& r) { return v < r.end; });
  return it != wanted.end() && it->start < end;
}

// The wanted entries of a directory tree, read from the source as needed.
class entryWalk {
 public:
  // Keeps references to the reader, the header and the wanted ranges, so all three must outlive
  // the walk.
  entryWalk(std::stop_token stop, const rangeReader& rr, const pmHeader& h,
            const std::vector<idRange>& wanted, uint64_t stopID)
      : stop_(stop), rr_(rr), h_(h), wanted_(wanted), stopID_(stopID) {}

  // Walks dir, whose tiles lie in [lo, hi).
  Status walk(const std::vector<pmEntry>& dir, int depth, uint64_t lo, uint64_t hi) {
    // Entries start no earlier than the one covering lo.
    auto it = std::upper_bound(dir.begin(), dir.end(), lo,
                               [](uint64_t v, const pmEntry& e) { return v < e.tileID; });
    // The search gave the first entry that starts after lo. The one before it may begin earlier
    // and still reach past lo, so the walk starts there.
    if (it != dir.begin())
      --it;
    for (; it != dir.end(); ++it) {
      const pmEntry& e = *it;
      if (e.tileID >= stopID_ || e.tileID >= hi)
        break;
      // A run length above zero marks tiles; zero marks a pointer to a leaf directory.
      if (e.runLength > 0) {
        // A run is cut down to its wanted parts, which all keep the same content. A run of 50 from
        // tile 100 with [120,130) wanted gives one entry at tile 120 with run length 10.
        const uint64_t end = std::min(addSat(e.tileID, e.runLength), hi);
        for (const auto& part : overlap(wanted_, std::max(e.tileID, lo), end))
          out.push_back(
              {part.start, e.offset, e.length, static_cast<uint32_t>(part.end - part.start)});
        continue;
      }
      // A leaf pointer does not say where its tiles end, so its span runs to the next entry, or to
      // stopID for the last one.
      const uint64_t next = std::next(it) != dir.end() ? std::next(it)->tileID : stopID_;
      const uint64_t spanLo = std::max(e.tileID, lo), spanHi = std::min({next, stopID_, hi});
      if (spanLo >= spanHi || !overlaps(wanted_, spanLo, spanHi) || depth > kExtractLeafDepth)
        continue;
      // Each leaf belongs to one span; reaching one twice means the
      // directories loop.
      if (!seen_.insert(e.offset).second)
        return fail(ErrorKind::permanent, strf("leaf directory at offset %llu is reached twice",
                                               static_cast<unsigned long long>(e.offset)));
      // Keeps the sum in the read below from wrapping round.
      if (e.offset > UINT64_MAX - h_.leafOffset)
        return fail(ErrorKind::permanent, "leaf directory offset out of range");
      auto bytes = rr_.read(stop_, h_.leafOffset + e.offset, e.length);
      if (!bytes)
        return std::unexpected(bytes.error());
      auto leaf = deserializeDir(*bytes, h_.internalCompression);
      if (!leaf)
        return std::unexpected(wrap(leaf.error(), "leaf directory"));
      // Passing the narrowed span down makes the walk ignore leaf entries that lie outside what
      // the parent assigned to this leaf.
      if (auto st = walk(*leaf, depth + 1, spanLo, spanHi); !st)
        return st;
    }
    return {};
  }

  std::vector<pmEntry> out;

 private:
  std::stop_token stop_;
  const rangeReader& rr_;
  const pmHeader& h_;
  const std::vector<idRange>& wanted_;
  uint64_t stopID_;
  std::set<uint64_t> seen_;
};

// The shortest decimal that reads back to the same double is printed, so two different boxes do
// not share a text. An example is "[5.9 45.8 10.5 47.8]".
std::string bboxText(const std::vector<double>& bbox) {
  std::string s = "[";
  for (size_t i = 0; i < bbox.size(); i++)
    s += (i ? " " : "") + fmt::format("{}", bbox[i]);
  return s + "]";
}

// The -1 for a file that cannot be examined is below any head size, so such a part is never
// resumed.
long long fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

// The blob count and data length are included so that a remote archive whose selection changes in
// size under the same address does not continue an old part.
std::string extractPlanText(const std::string& url, int minZoom, int maxZoom,
                            const std::vector<double>& bbox, size_t blobs, uint64_t dataLength) {
  return strf("%s|%d|%d|%s|%zu|%llu", url.c_str(), minZoom, maxZoom, bboxText(bbox).c_str(), blobs,
              static_cast<unsigned long long>(dataLength));
}

// Expects blobs sorted by source offset. With a gap limit of 65536, blobs at [0,1000) and
// [50000,51000) share a chunk, and one starting at 200000 opens the next. A blob longer than the
// span limit still gets a chunk of its own.
std::vector<chunk> planChunks(const std::vector<blob>& blobs, size_t from, uint64_t dataOffset) {
  std::vector<chunk> out;
  for (size_t i = from; i < blobs.size(); i++) {
    const uint64_t s = addSat(dataOffset, blobs[i].src), e = addSat(s, blobs[i].length);
    if (!out.empty()) {
      chunk& c = out.back();
      // The maximum matters when source blobs overlap: a later one may end before the current
      // chunk does, and the end must not move back.
      if (s <= addSat(c.srcEnd, kChunkGap) && std::max(c.srcEnd, e) - c.srcStart <= kChunkSpan) {
        c.srcEnd = std::max(c.srcEnd, e);
        c.last = i + 1;
        continue;
      }
    }
    out.push_back({s, e, i, i + 1});
  }
  return out;
}

Result<long long> extractPMTiles(std::stop_token stop, httpc::Client& client,
                                 const std::string& url, const std::string& dest, int minZoom,
                                 int maxZoom, const std::vector<double>& bbox,
                                 const extractProgressFn& progress, const extractOptions& opts) {
  rangeReader rr{url, &client, opts.backoff};
  auto first = rr.read(stop, 0, kPMFirstRead);
  if (!first)
    return std::unexpected(first.error());
  auto parsed = parsePMHeader(*first);
  if (!parsed)
    return fail(permanentError(parsed.error()));
  const pmHeader src = *parsed;

  const int maxZ = maxZoom >= 0 ? std::min<int>(src.maxZoom, maxZoom) : src.maxZoom;
  const int minZ = std::max<int>(minZoom, src.minZoom);
  if (maxZ < minZ)
    return fail(ErrorKind::permanent,
                strf("zoom range empty (archive has z%d-%d)", src.minZoom, src.maxZoom));
  auto wanted = wantedRanges(minZ, maxZ, bbox);
  if (!wanted)
    return fail(permanentError(wanted.error()));

  std::string rootBytes;
  // The first read may already hold the root directory, which saves a request. Subtracting after
  // the first test avoids the overflow that rootOffset + rootLength could cause.
  if (src.rootOffset <= first->size() && src.rootLength <= first->size() - src.rootOffset) {
    rootBytes = first->substr(src.rootOffset, src.rootLength);
  } else {
    auto r = rr.read(stop, src.rootOffset, src.rootLength);
    if (!r)
      return std::unexpected(r.error());
    rootBytes = std::move(*r);
  }
  first->clear();
  auto root = deserializeDir(rootBytes, src.internalCompression);
  if (!root)
    return fail(permanentError(wrap(root.error(), "root directory")));

  // Tile ids rise zoom by zoom, so the first id of the next zoom bounds everything wanted.
  const uint64_t stopID = firstTileID(maxZ + 1);
  entryWalk walk(stop, rr, src, *wanted, stopID);
  if (auto st = walk.walk(*root, 0, 0, UINT64_MAX); !st)
    return std::unexpected(st.error());
  std::vector<pmEntry> entries = std::move(walk.out);
  if (entries.empty())
    return fail(ErrorKind::permanent, "no tiles in that area/zoom range");

  // One blob per distinct source offset, long enough for every entry there.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const pmEntry& a, const pmEntry& b) { return a.tileID < b.tileID; });
  // The map's order by source offset is what leaves blobs sorted, as both planChunks and the
  // resume search require.
  std::map<uint64_t, uint32_t> lengthAt;
  for (const auto& e : entries) {
    auto [it, fresh] = lengthAt.emplace(e.offset, e.length);
    if (!fresh)
      it->second = std::max(it->second, e.length);
  }
  std::vector<blob> blobs;
  blobs.reserve(lengthAt.size());
  std::map<uint64_t, uint64_t> dstOf;
  uint64_t dataLength = 0;
  // Contents are packed without gaps. Sources at 700 (50 bytes) and 900 (30 bytes) go to 0 and 50,
  // and dataLength becomes 80.
  for (const auto& [off, len] : lengthAt) {
    blobs.push_back({off, len, dataLength});
    dstOf[off] = dataLength;
    dataLength += len;
  }
  lengthAt.clear();
  uint64_t addressed = 0;
  for (auto& e : entries) {
    // From here on entries point into the new data section, which has to happen before buildDirs
    // encodes them.
    e.offset = dstOf[e.offset];
    addressed += e.runLength;
  }
  dstOf.clear();
  pmDirs dirs = buildDirs(entries);
  auto meta = rr.read(stop, src.metadataOffset, src.metadataLength);
  if (!meta)
    return std::unexpected(meta.error());

  // Starts from the source header so that fields not set below carry over. The sections follow one
  // another as header, root, metadata, leaves and data, the same order in which head is joined.
  pmHeader h = src;
  h.rootOffset = kPMHeaderSize;
  h.rootLength = dirs.root.size();
  h.metadataOffset = h.rootOffset + h.rootLength;
  h.metadataLength = meta->size();
  h.leafOffset = h.metadataOffset + h.metadataLength;
  h.leafLength = dirs.leaves.size();
  h.dataOffset = h.leafOffset + h.leafLength;
  h.dataLength = dataLength;
  h.addressedTiles = addressed;
  h.tileEntries = entries.size();
  h.tileContents = blobs.size();
  h.clustered = true;
  h.internalCompression = kPMCompressionGzip;
  h.minZoom = static_cast<uint8_t>(minZ);
  h.maxZoom = static_cast<uint8_t>(maxZ);
  // The bounds are the overlap of the box and the source's own bounds. Without a four-number box
  // the source's bounds and centre stay.
  if (bbox.size() == 4) {
    h.minLon = std::max(src.minLon, bbox[0]);
    h.minLat = std::max(src.minLat, bbox[1]);
    h.maxLon = std::min(src.maxLon, bbox[2]);
    h.maxLat = std::min(src.maxLat, bbox[3]);
    h.centerLon = (h.minLon + h.maxLon) / 2;
    h.centerLat = (h.minLat + h.maxLat) / 2;
  }
  if (h.centerZoom < h.minZoom || h.centerZoom > h.maxZoom)
    h.centerZoom = h.minZoom;
  entries.clear();
  // clear alone keeps the allocation, which would then be held through the whole download.
  entries.shrink_to_fit();

  std::string head = h.bytes() + dirs.root + *meta + dirs.leaves;
  dirs = {};
  meta->clear();
  const long long total = static_cast<long long>(head.size() + dataLength);

  const std::string part = dest + ".part", planPath = part + ".plan";
  const std::string plan = extractPlanText(url, minZ, maxZ, bbox, blobs.size(), dataLength);
  uint64_t already = 0;
  auto oldPlan = fsx::readFile(planPath);
  const long long partSize = fileSize(part);
  // Only bytes beyond the head count as progress, and only if the stored plan matches exactly.
  if (oldPlan && *oldPlan == plan && partSize > static_cast<long long>(head.size()))
    already = static_cast<uint64_t>(partSize) - head.size();
  // Finds the first blob not wholly present. With blobs of 50 and 30 bytes and 60 bytes on disk,
  // the second ends at 80, so work resumes there at offset 50.
  auto resume = std::upper_bound(blobs.begin(), blobs.end(), already,
                                 [](uint64_t v, const blob& b) { return v < b.dst + b.length; });
  const size_t resumeBlob = static_cast<size_t>(resume - blobs.begin());
  const uint64_t resumeOffset = resume == blobs.end() ? dataLength : resume->dst;

  // Opened without O_TRUNC, since that would throw away the tiles to be resumed.
  fsx::Fd f(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!f.ok())
    return fail(permanentError(sysError("open " + part, errno)));
  (void)fsx::writeFileAtomic(planPath, plan, 0644);
  // Drops the partly written blob, the 10 spare bytes in a case of 60 on disk with a boundary at
  // 50. On a fresh start it drops all old tile data.
  if (::ftruncate(f.get(), static_cast<off_t>(head.size() + resumeOffset)) != 0)
    return std::unexpected(sysError("truncate " + part, errno));
  if (auto st = fsx::writeAt(f.get(), 0, head, part); !st)
    return std::unexpected(st.error());
  copyPlan cp;
  cp.part = part;
  cp.fd = f.get();
  cp.position = head.size() + resumeOffset;
  cp.total = total;
  cp.dataOffset = src.dataOffset;
  if (progress)
    progress(static_cast<long long>(cp.position), total);
  head.clear();
  auto chunks = planChunks(blobs, resumeBlob, src.dataOffset);
  if (auto st = copyChunks(stop, rr, blobs, chunks, cp, progress); !st)
    return std::unexpected(st.error());

  // The data must reach the disk before the rename, or a crash could leave dest naming an
  // incomplete archive.
  if (::fsync(f.get()) != 0)
    return std::unexpected(sysError("sync " + part, errno));
  // release gives up ownership first, so the descriptor is not closed a second time when f is
  // destroyed.
  if (::close(f.release()) != 0)
    return std::unexpected(sysError("close " + part, errno));
  // The plan file is removed only after this succeeds, so a failed rename leaves a pair that can
  // be resumed.
  if (::rename(part.c_str(), dest.c_str()) != 0)
    return std::unexpected(sysError("rename " + part + " " + dest, errno));
  ::unlink(planPath.c_str());
  return total;
}

}  // namespace stash
