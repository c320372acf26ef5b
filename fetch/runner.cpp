// The fetch run: one row per manifest item, items fetched in order, the
// progress record kept under mu_ and mirrored to state/fetch.json.

#include <sys/stat.h>

#include <cstdio>

#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/strf.h"
#include "core/base/timefmt.h"
#include "core/safe_join.h"
#include "fetch/fetcher.h"

namespace stash {

namespace {

constexpr auto kWriteEvery = std::chrono::milliseconds(500);

std::string nowText() {
  return formatRFC3339(std::chrono::system_clock::now(), false);
}

// With no platform set, every runtime is wanted, and a runtime that names no platform is never
// skipped. claim and runClaimed both ask here, so the rows marked skipped are exactly the items
// the run passes over.
bool skippedRuntime(const Item& item, const std::optional<std::set<std::string>>& platforms) {
  return item.kind == "runtime" && !item.platform.empty() && platforms &&
         !platforms->contains(item.platform);
}

// Summed afresh each time because a row's total can be replaced as well as grow.
void sumRows(FetchState& s) {
  s.bytes = 0;
  s.total = 0;
  for (const auto& row : s.items) {
    s.bytes += row.bytes;
    s.total += row.total;
  }
}

}  // namespace

// The default backoff doubles: k of 0 waits 1 second, 1 waits 2 seconds and 3 waits 8 seconds.
// Leaving platforms unset fetches runtimes for all platforms.
Fetcher::Fetcher(std::string root, std::shared_ptr<httpc::Client> client,
                 std::optional<std::set<std::string>> platforms)
    : backoff([](int k) { return std::chrono::milliseconds(1000LL << k); }),
      root_(std::move(root)),
      client_(std::move(client)),
      platforms_(std::move(platforms)) {}

// Reserves the fetcher and lays out one row per manifest item, skipped ones included, so that a
// row's index equals its item's index. A successful claim must be followed by runClaimed with the
// same manifest, since that is what clears running.
Status Fetcher::claim(const Manifest& manifest) {
  FetchState copy;
  {
    std::lock_guard lock(mu_);
    if (state_.running)
      return fail("fetch already running");
    FetchState s;
    s.running = true;
    s.platform = kPlatform;
    s.started = s.updated = nowText();
    for (const auto& item : manifest.items) {
      FetchItem row;
      row.id = item.id;
      row.kind = item.kind;
      row.title = item.title;
      row.status = "pending";
      row.total = item.sizeBytes();
      if (skippedRuntime(item, platforms_)) {
        row.status = "skipped";
        // Cleared so that a runtime that will not be fetched does not swell the overall total.
        row.total = 0;
        row.note = "runtime for " + item.platform;
      }
      s.items.push_back(std::move(row));
    }
    sumRows(s);
    state_ = s;
    lastWrite_ = std::chrono::steady_clock::now();
    // The copy is written after mu_ is released, so a slow drive does not hold up snapshot.
    copy = std::move(s);
  }
  persist(copy);
  return {};
}

// Expects a successful claim. A failed item is logged and marked on its row and the walk goes on;
// the result is the first failure, prefixed with its item's id, unless a cancellation takes its
// place.
Status Fetcher::runClaimed(std::stop_token stop, const Manifest& manifest) {
  std::optional<Error> runErr;
  for (size_t i = 0; i < manifest.items.size(); i++) {
    const Item& item = manifest.items[i];
    if (skippedRuntime(item, platforms_))
      continue;
    if (stop.stop_requested()) {
      runErr = canceledError();
      break;
    }
    auto st = fetchItem(stop, i, item);
    if (st)
      continue;
    logf("fetch %s: %s", item.id.c_str(), st.error().message.c_str());
    update(
        i,
        [&](FetchItem& row) {
          row.status = "error";
          row.error = st.error().message;
        },
        true);
    if (!runErr)
      runErr = wrap(st.error(), item.id);
    // A cancelled item ends the walk as the check before the next would, so
    // a cancellation during the last item is reported as such too.
    if (isCanceled(st.error()) || stop.stop_requested()) {
      runErr = canceledError();
      break;
    }
  }

  FetchState copy;
  {
    // running and done change under one lock, so no snapshot falls between them. done means that
    // the run is over, also after errors or a cancellation; error tells these apart.
    std::lock_guard lock(mu_);
    state_.running = false;
    state_.done = true;
    state_.error = runErr ? runErr->message : "";
    lastWrite_ = std::chrono::steady_clock::now();
    copy = state_;
  }
  persist(copy);
  if (runErr)
    return std::unexpected(*runErr);
  return {};
}

Status Fetcher::Run(std::stop_token stop, const Manifest& manifest) {
  if (auto st = claim(manifest); !st)
    return st;
  return runClaimed(stop, manifest);
}

FetchState Fetcher::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Applies change while mu_ is held, so change should be short and must not call back into the
// fetcher. An index past the rows is ignored.
void Fetcher::update(size_t index, const std::function<void(FetchItem&)>& change, bool force) {
  FetchState copy;
  bool due = false;
  {
    std::lock_guard lock(mu_);
    if (index >= state_.items.size())
      return;
    change(state_.items[index]);
    state_.updated = nowText();
    sumRows(state_);
    auto now = std::chrono::steady_clock::now();
    // An unforced change within 500 ms of the last write stays in memory and reaches the file with
    // a later write, at the latest the one that ends the run.
    due = force || now - lastWrite_ > kWriteEvery;
    if (!due)
      return;
    lastWrite_ = now;
    copy = state_;
  }
  persist(copy);
}

void Fetcher::persist(const FetchState& state) {
  // A lock apart from mu_ keeps two writers off the file without blocking readers of the state.
  std::lock_guard lock(writeMu_);
  // Best effort: the in-memory state stays authoritative.
  (void)fsx::writeFileAtomic(root_ + "/state/fetch.json", json::toIndented(state), 0644);
}

Status Fetcher::fetchItem(std::stop_token stop, size_t index, const Item& item) {
  if (item.kind == "extract") {
    if (!fetchExtract)
      return fail("map extracts are not available in this build");
    return fetchExtract(*this, stop, index, item);
  }
  if (!item.archive.empty())
    return fetchArchive(stop, index, item);

  std::vector<job> jobs;
  if (!item.files.empty()) {
    for (const auto& f : item.files) {
      job j{{f.url}, f.dest, f.sha256};
      // The main address comes first and the fallbacks follow in manifest order.
      j.urls.insert(j.urls.end(), f.fallbackUrls.begin(), f.fallbackUrls.end());
      jobs.push_back(std::move(j));
    }
  } else if (item.url.empty() || item.dest.empty()) {
    return fail(ErrorKind::badInput, "item has neither url+dest nor files[]");
  } else {
    job j{{item.url}, item.dest, item.sha256};
    j.urls.insert(j.urls.end(), item.fallbackUrls.begin(), item.fallbackUrls.end());
    jobs.push_back(std::move(j));
  }

  const bool oneJob = jobs.size() == 1;
  // size_mb describes the whole item, so it can judge a file only when there is just one. For 0.01
  // the estimate is 10,000 bytes and the minimum 8,500; without an estimate the minimum is 0 and a
  // file of any size counts as present.
  const bool single = oneJob && item.sizeMb > 0;
  const long long expected = single ? item.sizeBytes() : 0;
  const long long minimum = single ? item.sizeBytes((100 - kSizeSlackPercent) / 100.0) : 0;

  long long sum = 0;
  bool already = true;
  for (const auto& j : jobs) {
    // Both path checks come before this job's file is looked at or fetched.
    auto path = kitDest(root_, j.dest);
    if (!path)
      return std::unexpected(path.error());
    if (auto st = insideRealRoot(root_, *path, j.dest); !st)
      return st;
    // A file short of the estimate is downloaded again, but stays where it
    // is, byte for byte, until a verified replacement is renamed over it.
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size >= minimum) {
      sum += st.st_size;
      continue;
    }
    update(
        index, [](FetchItem& row) { row.status = "downloading"; }, true);
    // Bytes of the files already finished. After a first file of 100 bytes, 50 bytes of the second
    // show as 150 on the row.
    const long long base = sum;
    auto progress = [&, base](long long done, long long total) {
      update(
          index,
          [&](FetchItem& row) {
            row.bytes = base + done;
            // For one file the reported total replaces the estimate. For several it covers only
            // the current file, so the row's total is merely raised when the bytes pass it.
            if (oneJob && total >= 1) {
              row.total = total;
            } else if (row.total < row.bytes) {
              row.total = row.bytes;
            }
          },
          false);
    };
    auto n = download(stop, index, j.urls, *path, j.sha, expected, progress);
    if (!n)
      return std::unexpected(n.error());
    already = false;
    sum += *n;
  }
  // Not forced for a present item, so a kit full of present items does not cost a file write for
  // each.
  update(
      index,
      [&](FetchItem& row) {
        row.bytes = sum;
        if (oneJob) {
          row.total = sum;
        } else if (row.total < sum) {
          row.total = sum;
        }
        row.status = already ? "present" : "done";
      },
      !already);
  return {};
}

}  // namespace stash
