#pragma once
// Region extracts: a bounding box and zoom range cut out of a remote PMTiles
// archive, read piecewise with HTTP range requests, into a new local archive.
// The work is resumable: a run of the same plan continues from the last
// complete tile of the part file.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/manifest.h"

namespace stash {

namespace httpc {
class Client;
}
class Fetcher;

// The newest Protomaps daily build is named in this list.
inline constexpr const char* kProtomapsBuilds = "https://build-metadata.protomaps.dev/builds.json";
inline constexpr size_t kBuildListLimit = 8 << 20;

// Gaps of up to this many bytes between wanted tiles are downloaded and
// dropped rather than split into separate requests; one request spans at
// most kChunkSpan bytes.
inline constexpr uint64_t kChunkGap = 64 << 10;
inline constexpr uint64_t kChunkSpan = 8 << 20;
inline constexpr int kExtractDownloads = 4;
inline constexpr uint64_t kMaxBoxTiles = 40'000'000;
inline constexpr int kRangeAttempts = 4;
// Directory levels below the root an extract follows.
inline constexpr int kExtractLeafDepth = 3;

// A half-open range of tile ids.
struct idRange {
  uint64_t start = 0, end = 0;
  bool operator==(const idRange&) const = default;
};

// The tile of a point at zoom z (0..31): latitudes held to ±85.0511,
// longitudes to [-180, 179.9999999], each coordinate to [0, 2^z - 1].
std::pair<uint32_t, uint32_t> lonLatToTile(int z, double lon, double lat);

// The ids of the tiles of zooms minZoom..maxZoom inside bbox ([west, south,
// east, north]; any other count of numbers means the whole world), sorted.
// Errors (permanent): "bbox must be [west, south, east, north]", "bbox
// covers %d tiles at z%d; use a smaller bbox or lower maxzoom" (more than
// 40,000,000 at one zoom), a zoom past 31.
Result<std::vector<idRange>> wantedRanges(int minZoom, int maxZoom,
                                          const std::vector<double>& bbox);

// The parts of sorted, disjoint ranges that lie inside [start, end).
std::vector<idRange> overlap(const std::vector<idRange>& ranges, uint64_t start, uint64_t end);

// Range reads of one remote file.
struct rangeReader {
  std::string url;
  httpc::Client* client = nullptr;
  // The wait before attempt k (1..3); k² seconds unless a test says less.
  std::function<std::chrono::milliseconds(int attempt)> backoff;

  // length bytes at offset (fewer when the server says the file ends first).
  // Up to 4 attempts. Errors: the transport's ("... context canceled" at
  // once when stop fires), "short range read %d of %d", "range request: <status
  // line>" (permanent for a 4xx answer, which is not retried).
  Result<std::string> read(std::stop_token stop, uint64_t offset, uint64_t length) const;
};

// One distinct tile content to copy: its offset in the source's data
// section, its length, and its offset in the new archive's data section.
struct blob {
  uint64_t src = 0;
  uint32_t length = 0;
  uint64_t dst = 0;
};

// One range request (absolute source offsets, end excluded) and the blobs
// [first, last) it carries.
struct chunk {
  uint64_t srcStart = 0, srcEnd = 0;
  size_t first = 0, last = 0;
  bool operator==(const chunk&) const = default;
};

// The blobs from `from` on, grouped in source order: a blob joins the chunk
// before it when it starts at most kChunkGap bytes past its end and the
// chunk then spans at most kChunkSpan bytes.
std::vector<chunk> planChunks(const std::vector<blob>& blobs, size_t from, uint64_t dataOffset);

struct extractOptions {
  std::function<std::chrono::milliseconds(int attempt)> backoff;  // range-read retries
  std::string buildsURL = kProtomapsBuilds;
};

// The progress of an extract: bytes of the new archive so far, its size.
using extractProgressFn = std::function<void(long long done, long long total)>;

// Cuts the tiles of zooms minZoom..maxZoom (maxZoom -1: the archive's
// highest) inside bbox out of the archive at url into dest, through dest +
// ".part" and its plan file dest + ".part.plan", which stay behind on failure
// so a later run of the same plan resumes. Returns the archive's size.
// Errors: see the extract's failure list; cancellation leaves both files.
Result<long long> extractPMTiles(std::stop_token stop, httpc::Client& client,
                                 const std::string& url, const std::string& dest, int minZoom,
                                 int maxZoom, const std::vector<double>& bbox,
                                 const extractProgressFn& progress,
                                 const extractOptions& opts = {});

// url with every "{latest}" replaced by the newest build of the list at
// buildsURL. Errors: the transport's, "cannot list Protomaps builds: %v".
Result<std::string> resolveLatestBuild(std::stop_token stop, httpc::Client& client,
                                       const std::string& url, const std::string& buildsURL);

// The plan line that tells which extract a part file belongs to.
std::string extractPlanText(const std::string& url, int minZoom, int maxZoom,
                            const std::vector<double>& bbox, size_t blobs, uint64_t dataLength);

// Gives the fetcher its handling of items of kind "extract": each source
// in turn ("{latest}" resolved), with the row's statuses "extracting",
// "done" or "present" and the note "fallback source %d".
void installExtract(Fetcher& f, extractOptions opts = {});

}  // namespace stash
