// Fuzz target: what the tracks endpoint reads (the store request) and the
// GPX file it writes from it, which must be well-formed XML with every point.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <pugixml.hpp>
#include <string>

#include "core/base/json.h"
#include "core/safe_join.h"
#include "fuzz/fuzz_util.h"
#include "maps/tracks.h"

using stash::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto req = stash::json::read<stash::trackRequest>(stash::fuzz::text(data, size));
  if (!req)
    return 0;
  std::string file = stash::gpx(req->name, req->points);
  pugi::xml_document doc;
  check(doc.load_buffer(file.data(), file.size(), pugi::parse_default, pugi::encoding_utf8));
  auto seg = doc.child("gpx").child("trk").child("trkseg");
  size_t n = 0;
  for (auto p = seg.child("trkpt"); p; p = p.next_sibling("trkpt"))
    n++;
  check(n == req->points.size());
  check(doc.child("gpx").child("trk").child("name"));
  // The file name stays one name inside local/tracks.
  auto name = stash::trackFileName(req->name, std::chrono::system_clock::time_point{});
  check(name.find('/') == std::string::npos && name.front() != '.');
  check(stash::safeJoin("/k/local/tracks", name).has_value());
  return 0;
}
