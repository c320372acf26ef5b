#pragma once
// The copy stage of an extract: chunks downloaded four at a time, written in
// order into the part file by the caller's task alone.

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "maps/extract.h"

namespace stash {

struct copyPlan {
  std::string part;         // the part file's name, for messages
  int fd = -1;              // the part file, open for writing
  uint64_t position = 0;    // where the next blob goes
  long long total = 0;      // the finished archive's size
  uint64_t dataOffset = 0;  // the source's data section
};

// Downloads the chunks (at most kExtractDownloads at a time, each into its
// own slot, so finished chunks never wait for the writer) and writes each
// chunk's blobs at cp.position in chunk order, reporting progress after each
// chunk. Errors: a chunk's download (after its own retries; the part file is
// flushed first), a chunk shorter than its blobs need, a failed write
// (permanent), and the cancellation of stop, which the writer notices at
// once. Every download task has ended when it returns.
Status copyChunks(std::stop_token stop, const rangeReader& rr, const std::vector<blob>& blobs,
                  const std::vector<chunk>& chunks, copyPlan& cp,
                  const extractProgressFn& progress);

}  // namespace stash
