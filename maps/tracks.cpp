// Track export: GPX files under local/tracks and their list.

#include "maps/tracks.h"

#include <sys/stat.h>

#include <ctime>

#include "core/base/fs.h"
#include "core/base/markup.h"
#include "core/base/strf.h"
#include "core/base/timefmt.h"
#include "core/respond.h"
#include "core/status.h"
#include "library/ask.h"
#include "library/unicode_text.h"
#include "library/zim_client.h"

namespace stash {

namespace {

// Stores tracks posted as JSON as GPX files and lists the ones already there. handleTracks picks
// the action by request method. A POST is parsed, rendered to text by gpx and written under a name
// from trackFileName; a GET builds its list from the directory alone, so there is no index to keep
// in step with the files.
constexpr std::string_view kGPXNamespace = "http://www.topografix.com/GPX/1/1";
constexpr const char* kBadTrack = "need {name, points:[{lat,lon,ele?,time?}]}";

std::string localStamp(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The reentrant form fills a local struct, so concurrent requests do not share a result buffer.
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d-%H%M", &tm);
  return buf;
}

void listTracks(Kit& kit, http::ResponseWriter& w) {
  const std::string dir = kit.root + "/local/tracks";
  json::Json out = json::Json::array();
  for (const auto& name : fsx::listDir(dir)) {
    if (!endsWith(name, ".gpx"))
      continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    // A file that disappears between the listing and this call is left out, and the rest are still
    // returned.
    if (::stat(path.c_str(), &st) != 0)
      continue;
    auto mod = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    const std::string rel = relOrEmpty(kit.root, path);
    json::Json t = json::Json::object();
    t["bytes"] = static_cast<long long>(st.st_size);
    t["modified"] = formatRFC3339(mod, false);
    // Drops the four characters of ".gpx", which the suffix test above has shown to be there.
    t["name"] = name.substr(0, name.size() - 4);
    t["path"] = rel;
    t["url"] = "/files/" + escapePath(rel);
    out.push_back(std::move(t));
  }
  writeJSON(w, 200, out);
}

void storeTrack(Kit& kit, http::Request& r, http::ResponseWriter& w) {
  auto body = r.readBody(kTrackBodyLimit);
  // An unreadable body and malformed JSON end up as the same failed result, so one test covers
  // both, and short-circuiting keeps req from being used when it holds an error.
  auto req = body ? json::read<trackRequest>(*body) : Result<trackRequest>(fail(body.error()));
  if (!req || req->points.empty()) {
    httpError(w, 400, kBadTrack);
    return;
  }
  const std::string dir = kit.root + "/local/tracks";
  (void)fsx::mkdirAll(dir);
  const std::string path = dir + "/" + trackFileName(req->name, std::chrono::system_clock::now());
  // The result of creating the directory was ignored because a missing directory makes this write
  // fail, and that is what reaches the client as a 500.
  if (auto st = fsx::writeFileAtomic(path, gpx(req->name, req->points), 0644); !st) {
    httpError(w, 500, st.error().message);
    return;
  }
  json::Json out = json::Json::object();
  out["points"] = req->points.size();
  out["saved"] = relOrEmpty(kit.root, path);
  writeJSON(w, 200, out);
}

}  // namespace

std::string gpx(std::string_view name, const std::vector<trackPoint>& points) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // The namespace is a string_view, so its length is passed along for the format.
  out += strf("<gpx version=\"1.1\" creator=\"Fern kit\" xmlns=\"%.*s\">\n",
              static_cast<int>(kGPXNamespace.size()), kGPXNamespace.data());
  out += "<trk><name>" + xmlEscape(name) + "</name><trkseg>\n";
  for (const auto& p : points) {
    out += strf("<trkpt lat=\"%.7f\" lon=\"%.7f\">", p.lat, p.lon);
    // Tests for presence and not for zero, so a point at sea level keeps its elevation of 0.0.
    if (p.ele)
      out += strf("<ele>%.1f</ele>", *p.ele);
    if (!p.time.empty())
      out += "<time>" + xmlEscape(p.time) + "</time>";
    out += "</trkpt>\n";
  }
  out += "</trkseg></trk></gpx>\n";
  return out;
}

std::string trackFileName(std::string_view name, std::chrono::system_clock::time_point now) {
  // The name passes through slugify before it joins the path, so slashes and dots in it cannot
  // choose another directory: "../../etc/passwd" becomes "etc-passwd".
  return localStamp(now) + "-" + (name.empty() ? std::string("track") : slugify(name)) + ".gpx";
}

void handleTracks(Kit& kit, http::Request& r, http::ResponseWriter& w) {
  if (r.method == "GET") {
    listTracks(kit, w);
    return;
  }
  if (r.method == "POST") {
    storeTrack(kit, r, w);
    return;
  }
  httpError(w, 405, "GET or POST");
}

}  // namespace stash
