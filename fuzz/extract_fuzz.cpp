// Fuzz target: a region extract planned from a remote archive's header and
// directories. The input's first byte picks the box and zooms, the rest is
// the remote file, served with byte ranges on a loopback port. Whatever it
// says, the extract fails cleanly or writes an archive that reads back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/http.h"
#include "core/base/http_testing.h"
#include "core/base/httpc.h"
#include "core/base/strf.h"
#include "fuzz/fuzz_util.h"
#include "maps/extract.h"
#include "maps/map_list.h"
#include "maps/tiles.h"

namespace {

struct Plan {
  int minZoom, maxZoom;
  std::vector<double> bbox;
};
const Plan kPlans[] = {
    {0, -1, {}},
    {0, 3, {-10, 30, 20, 50}},
    {2, 2, {7.5, 45.9, 7.9, 46.1}},
    // A world box costs time in its tile count alone; zoom 6 keeps a run quick.
    {1, 6, {-180, -85, 180, 85}},
    {0, 0, {1, 2, 3}},
    {3, 1, {}},
};

std::string remote;  // the served file
stash::http::testing::TestServer* server = nullptr;
stash::httpc::Client* client = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  remote = stash::fuzz::scratchDir() + "/remote.pmtiles";
  static stash::http::testing::TestServer s(
      [](stash::http::Request& r, stash::http::ResponseWriter& w) {
        stash::http::serveFile(w, r, remote);
      });
  static stash::httpc::Client c;
  server = &s;
  client = &c;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const Plan& plan = kPlans[data[0] % std::size(kPlans)];
  std::ofstream(remote, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  const std::string dest = stash::fuzz::scratchDir() + "/out.pmtiles";
  for (const char* suffix : {"", ".part", ".part.plan"})
    std::filesystem::remove(dest + suffix);
  stash::extractOptions o;
  o.backoff = [](int) { return std::chrono::milliseconds(0); };
  const std::string url = stash::strf("http://127.0.0.1:%d/remote.pmtiles", server->port());
  auto got = stash::extractPMTiles({}, *client, url, dest, plan.minZoom, plan.maxZoom, plan.bbox,
                                   nullptr, o);
  if (!got)
    return 0;
  stash::fuzz::check(std::filesystem::file_size(dest) == static_cast<uintmax_t>(*got));
  stash::fuzz::check(stash::pmtilesInfo(dest).has_value());
  stash::archiveCache cache;
  stash::fuzz::check(stash::openArchive(cache, dest).has_value());
  return 0;
}
