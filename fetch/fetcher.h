#pragma once
// The fetcher: brings the drive in line with the manifest, one item at a
// time, keeping a progress record in memory and in state/fetch.json.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/manifest.h"
#include "fetch/sha256.h"

namespace stash {

namespace httpc {
class Client;
}

// The instant before any run, as the state file writes it.
inline constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// One progress row per manifest item.
struct FetchItem {
  std::string id;
  std::string kind;
  std::string title;
  std::string status;  // pending, skipped, downloading, extracting, present, done, error
  long long bytes = 0;
  long long total = 0;
  std::string error;
  std::string note;
  std::string url;
  static constexpr auto members =
      std::tuple{json::member("id", &FetchItem::id),
                 json::member("kind", &FetchItem::kind),
                 json::member("title", &FetchItem::title, json::omitEmpty),
                 json::member("status", &FetchItem::status),
                 json::member("bytes", &FetchItem::bytes),
                 json::member("total", &FetchItem::total),
                 json::member("error", &FetchItem::error, json::omitEmpty),
                 json::member("note", &FetchItem::note, json::omitEmpty),
                 json::member("url", &FetchItem::url, json::omitEmpty)};
};

// The progress of the current or last run of this process. Times are RFC
// 3339 text with the local offset.
struct FetchState {
  bool running = false;
  bool done = false;
  std::string platform;
  std::string started = kZeroTime;
  std::string updated = kZeroTime;
  long long bytes = 0;
  long long total = 0;
  std::vector<FetchItem> items;
  std::string error;
  static constexpr auto members =
      std::tuple{json::member("running", &FetchState::running),
                 json::member("done", &FetchState::done),
                 json::member("platform", &FetchState::platform),
                 json::member("started", &FetchState::started),
                 json::member("updated", &FetchState::updated),
                 json::member("bytes", &FetchState::bytes),
                 json::member("total", &FetchState::total),
                 json::member("items", &FetchState::items),
                 json::member("error", &FetchState::error, json::omitEmpty)};

  // Whether a run has started in this process.
  bool hasStarted() const { return started != kZeroTime; }
};

// One file to download within an item: the primary source first, then the
// fallbacks; dest relative to the kit root; the expected SHA-256 or empty.
struct job {
  std::vector<std::string> urls;
  std::string dest;
  std::string sha;
};

// Called as data arrives: bytes of the file so far, and the size the server
// announced (-1 when none).
using ProgressFn = std::function<void(long long done, long long total)>;

// The start and total of a Content-Range value ("bytes 100-199/1000").
struct ContentRange {
  long long start = 0;
  long long total = -1;  // -1 for "*"
  bool ok = false;
};
ContentRange parseContentRange(std::string_view value);

// SHA-256 of a file as 64 lower-case hex digits.
Result<std::string> fileSHA256(const std::string& path);

// The size rule: a file within this share of its manifest size (above or
// below) is taken for that file. A file on the drive of at least
// 100 - kSizeSlackPercent percent counts as present; a finished download
// passes between 100 - and 100 + kSizeSlackPercent percent (or within
// 2,000,000 bytes) of the estimate.
inline constexpr int kSizeSlackPercent = 15;

// Size tolerance of a finished download against the manifest's estimate.
bool sizeWithinTolerance(long long bytes, long long expected);

// A body this far past the estimate can never pass the size test; the copy
// stops there instead of filling the disk. -1 (no limit) without an estimate.
long long bodyLimit(long long estimate);

// The least free space a download leaves on the kit's drive: 256 MiB, so
// settings and state files can still be written.
inline constexpr long long kDiskFloor = 256LL << 20;

class Fetcher {
 public:
  // platforms: runtime items for platforms outside the set are skipped;
  // nullopt means every platform.
  Fetcher(std::string root, std::shared_ptr<httpc::Client> client,
          std::optional<std::set<std::string>> platforms);

  // One run over all items in manifest order. Returns the first item error
  // as "<id>: <error>", the cancellation when stop fired, or "fetch already
  // running" when another run holds the fetcher.
  Status Run(std::stop_token stop, const Manifest& manifest);
  // Run in two halves, so a caller can answer "started" only once the run
  // holds the fetcher: claim makes the fresh state (or fails with "fetch
  // already running"), runClaimed walks the items of a claimed run.
  Status claim(const Manifest& manifest);
  Status runClaimed(std::stop_token stop, const Manifest& manifest);

  // A copy of the state, rows included, taken under mu_.
  FetchState snapshot() const;
  // Applies change to row index under mu_, refreshes the sums, and writes the
  // state file when force is set or 500 ms passed since the last write (after
  // releasing mu_). Changes a reader waits on are forced: a row starting or
  // ending a download or unpacking, a failure; an item found already present
  // is not, so a run over many present items writes the file every 500 ms
  // rather than once per item (the end of the run always writes it).
  void update(size_t index, const std::function<void(FetchItem&)>& change, bool force);
  // Writes state/fetch.json (via a ".tmp" file and a rename); failures ignored.
  void persist(const FetchState& state);

  // Brings one item onto the drive, reporting through update().
  Status fetchItem(std::stop_token stop, size_t index, const Item& item);

  // Downloads one file from the first source that works into dest, through
  // dest + ".part" (continued only from the source named in dest +
  // ".part.src"). Verifies the size against expected (> 0) and the checksum
  // against sha (non-empty). estimate bounds the body (bodyLimit), -1 meaning
  // expected. Returns the file's size. Fails with the sources' errors joined
  // by "; ", with the cancellation (part and src kept), or when the disk is
  // full with that error (part and src kept, further sources not tried).
  Result<long long> download(std::stop_token stop, size_t index,
                             const std::vector<std::string>& sources, const std::string& dest,
                             const std::string& sha, long long expected, const ProgressFn& progress,
                             long long estimate = -1);

  // What one download shares between its attempts beyond the error.
  struct Transfer {
    long long estimate = 0;  // for the body limit and its message
    bool noSpace = false;    // set when a write hit a full disk
    // Fed every byte written to the part, so the checksum needs no second
    // read; a part it has not seen whole is hashed from the disk first.
    sha256Stream* hash = nullptr;
  };
  // Up to 5 attempts on one source with the back-off between them, then the
  // size and checksum tests. Permanent errors end it at once.
  Result<long long> downloadFrom(std::stop_token stop, const std::string& url,
                                 const std::string& part, const std::string& sha,
                                 long long expected, const ProgressFn& progress,
                                 Transfer* transfer = nullptr);
  // One exchange, continuing part with a Range request when it has bytes.
  // Returns part's size when the body is complete (flushed to disk).
  Result<long long> downloadOnce(std::stop_token stop, const std::string& url,
                                 const std::string& part, const ProgressFn& progress,
                                 Transfer* transfer = nullptr);

  // An archive item: download, unpack into a staging folder, mark, swap in.
  Status fetchArchive(std::stop_token stop, size_t index, const Item& item);

  const std::string& root() const { return root_; }
  // The client of every download; it has no overall time limit.
  httpc::Client& client() const { return *client_; }

  // The wait before attempt k (1..4) on the same source: 2^k seconds.
  std::function<std::chrono::milliseconds(int attempt)> backoff;
  // Free bytes a download leaves on the kit's file system at the least: it
  // stops with "disk almost full" rather than go below (the part is kept).
  std::function<long long()> diskFloor = [] { return kDiskFloor; };
  // Items of kind "extract" are cut out of remote map archives by the maps
  // subsystem, which fills this in; unset, such items fail.
  std::function<Status(Fetcher&, std::stop_token, size_t index, const Item&)> fetchExtract;

 private:
  std::string root_;
  std::shared_ptr<httpc::Client> client_;
  std::optional<std::set<std::string>> platforms_;

  mutable std::mutex mu_;  // guards state_ and lastWrite_
  FetchState state_;
  std::chrono::steady_clock::time_point lastWrite_{};

  std::mutex writeMu_;  // keeps writes of the state file from overlapping
};

// Attempts per source and the copy buffer of a download.
inline constexpr int kAttemptsPerSource = 5;
inline constexpr size_t kCopyBuffer = 256 * 1024;

}  // namespace stash
