// Fuzz target: the answer reader of one online feed (FEED picks which),
// given the answer as the feed cache holds it: the same code reads a fresh
// answer and a saved one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/base/json.h"
#include "core/kit.h"
#include "field/calendar.h"
#include "field/feed.h"
#include "field/feeds.h"
#include "fuzz/fuzz_util.h"

namespace {

stash::Kit* kit = nullptr;

// The cache entry name each feed reads, and the call that reads it.
#if FEED == 1
const char* kName = "airquality_46.02_7.75";
stash::json::Json call() {
  return stash::field::airQuality(*kit, {}, 46.02, 7.75);
}
#elif FEED == 2
const char* kName = "nws_46.02_7.75";
stash::json::Json call() {
  return stash::field::nwsAlerts(*kit, {}, "US", 46.02, 7.75);
}
#elif FEED == 3
const char* kName = "usgs_2.5_day";
stash::json::Json call() {
  return stash::field::quakes(*kit, {}, 46.02, 7.75, 20000);
}
#elif FEED == 4
const char* kName = "swpc_kp";
stash::json::Json call() {
  return stash::field::kpIndex(*kit, {});
}
#elif FEED == 5
const char* kName = "place_46.02_7.75";
stash::json::Json call() {
  return stash::field::place(*kit, {}, 46.02, 7.75);
}
#else
const char* kName = "state_travel_advisories";
stash::json::Json call() {
  return stash::field::travelAdvisory(*kit, {}, "Switzerland");
}
#endif

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  stash::fuzz::leaveNetwork();
  ::setenv("STASHD_OFFLINE", "1", 1);
  static std::unique_ptr<stash::Kit> k = stash::newKit(stash::fuzz::kitRoot());
  k->probeTargets.clear();
  std::filesystem::create_directories(stash::fuzz::kitRoot() + "/state/feeds");
  kit = k.get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto body = stash::fuzz::text(data, size);
  // Only JSON answers are kept; anything else never reaches the reader.
  if (!stash::json::parse(body))
    return 0;
  const std::string path = stash::field::feedFile(*kit, kName);
  std::ofstream(path, std::ios::trunc)
      << "{\"fetched_at\":\"" << stash::field::formatInstant(std::chrono::system_clock::now())
      << "\",\"source\":\"http://127.0.0.1:1/\",\"data\":" << body << "}";
  stash::json::Json out = call();
  stash::fuzz::check(out.is_object());
  // The answer goes out as the handlers write it.
  (void)stash::json::dumpCompact(out);
  return 0;
}
