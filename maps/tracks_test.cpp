// Track export: the GPX bytes, file names, storing and listing over HTTP.

#include "maps/tracks.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "core/base/http_testing.h"
#include "core/testkit/testkit.h"

namespace stash {
namespace {

// Checks track export at two levels. The GPX text and file names are compared exactly through
// direct calls, with a fixed local time in place of the clock. Storing, listing and refusing go
// through a test server over a temporary kit, where the file name depends on the current time and
// is therefore matched by pattern.
std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  // Leaves it to mktime to work out whether daylight saving applies, so the hour comes back
  // unchanged when formatted as local time in any zone.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(GPX, Bytes) {
  // The first point has every field and shows 12.34 rounded to 12.3; the second has neither
  // elevation nor time, and both elements must be missing.
  std::vector<trackPoint> pts = {{51.5, -0.1275, 12.34, "2025-05-03T07:05:00Z"},
                                 {-33.8688197, 151.2092955, std::nullopt, ""}};
  EXPECT_EQ(
      gpx("Tea & <cake>", pts),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<gpx version=\"1.1\" creator=\"Fern kit\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
      "<trk><name>Tea &amp; &lt;cake&gt;</name><trkseg>\n"
      "<trkpt lat=\"51.5000000\" lon=\"-0.1275000\"><ele>12.3</ele>"
      "<time>2025-05-03T07:05:00Z</time></trkpt>\n"
      "<trkpt lat=\"-33.8688197\" lon=\"151.2092955\"></trkpt>\n"
      "</trkseg></trk></gpx>\n");
}

TEST(TrackFileName, Cases) {
  auto t = localTime(2025, 5, 3, 7, 5);
  EXPECT_EQ(trackFileName("Morning walk", t), "2025-05-03-0705-morning-walk.gpx");
  EXPECT_EQ(trackFileName("", t), "2025-05-03-0705-track.gpx");
  // A name with no usable characters is not empty, so "track" does not apply; the word here is
  // what slugify falls back to.
  EXPECT_EQ(trackFileName("!!!", t), "2025-05-03-0705-answer.gpx");
  EXPECT_EQ(trackFileName("../../etc/passwd", t), "2025-05-03-0705-etc-passwd.gpx");
  EXPECT_EQ(trackFileName("a/b\\c:d", t), "2025-05-03-0705-a-b-c-d.gpx");
}

// Sends requests straight to handleTracks without a router. The server is declared after the kit
// its handler uses, so it is destroyed first.
class Tracks : public ::testing::Test {
 protected:
  Tracks()
      : kit_(newKit(root_.path())),
        server_([this](http::Request& r, http::ResponseWriter& w) { handleTracks(*kit_, r, w); }) {}
  testkit::RawResponse call(const std::string& method, const std::string& body = {}) {
    return testkit::httpRequest(server_.port(), method, "/api/tracks",
                                {"Content-Type: application/json"}, body)
        .value_or(testkit::RawResponse{});
  }
  testkit::TempDir root_;
  std::unique_ptr<Kit> kit_;
  http::testing::TestServer server_;
};

TEST_F(Tracks, StoreThenList) {
  // Nothing has created local/tracks yet, and a missing directory must list as an empty array.
  auto empty = call("GET");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");

  // The name tries to climb out of the directory, and the second point's null elevation must be
  // treated like a missing one.
  auto r = call("POST", R"({"name":"../Morning walk/..","points":[{"lat":51.5,"lon":-0.1275,
    "ele":12.34,"time":"2025-05-03T07:05:00Z"},{"lat":1,"lon":2,"ele":null}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = json::parse(r.body).value().toJson();
  EXPECT_EQ(j["points"], 2);
  const std::string saved = j["saved"];
  EXPECT_TRUE(std::regex_match(
      saved, std::regex(R"(local/tracks/\d{4}-\d\d-\d\d-\d{4}-morning-walk\.gpx)")))
      << saved;
  const std::string body = testkit::readFile(root_ / saved);
  // The track keeps its name as given inside the file; only the file name is reduced to a slug.
  EXPECT_NE(body.find("<name>../Morning walk/..</name>"), std::string::npos) << body;
  EXPECT_NE(body.find("<trkpt lat=\"1.0000000\" lon=\"2.0000000\"></trkpt>"), std::string::npos);

  auto list = call("GET");
  EXPECT_EQ(list.status, 200);
  auto l = json::parse(list.body).value().toJson();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["path"], saved);
  EXPECT_EQ(l[0]["url"], "/files/" + saved);
  EXPECT_EQ(l[0]["bytes"], body.size());
  // "local/tracks/" is 13 characters, and taking off ".gpx" as well leaves size - 17 for the bare
  // name.
  EXPECT_EQ(l[0]["name"], saved.substr(13, saved.size() - 17));
  EXPECT_TRUE(
      std::regex_match(std::string(l[0]["modified"]),
                       std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))")));
  // Members in name order.
  EXPECT_LT(list.body.find("\"bytes\""), list.body.find("\"modified\""));
  EXPECT_LT(list.body.find("\"path\""), list.body.find("\"url\""));
}

TEST_F(Tracks, Refusals) {
  const std::string need = R"({"error":"need {name, points:[{lat,lon,ele?,time?}]}"})"
                           "\n";
  // No points, no JSON, no points member, a latitude of the wrong type, and JSON cut off right
  // after the "points" key all get the same answer.
  for (const std::string& body :
       {std::string(R"({"name":"x","points":[]})"), std::string("nope"),
        std::string(R"({"name":"x"})"), std::string(R"({"name":"x","points":[{"lat":"north"}]})"),
        std::string(R"({"name":"x","points":[{}]})").substr(0, 20)}) {
    auto r = call("POST", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, need) << body;
  }
  // The padding alone is as long as the limit, so the JSON around it takes the body over.
  auto big = call("POST", R"({"name":"x","points":[{"lat":1,"lon":2}],"pad":")" +
                              std::string(kTrackBodyLimit, 'x') + "\"}");
  EXPECT_EQ(big.status, 400);
  auto put = call("PUT");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "{\"error\":\"GET or POST\"}\n");
  // Refused requests return before the directory is created, so they leave no trace on disk.
  EXPECT_FALSE(testkit::exists(root_ / "local/tracks"));
}

TEST_F(Tracks, WriteFailureIs500) {
  // A plain file in the directory's place makes both creating the directory and writing the track
  // fail, whatever rights the test runs with.
  testkit::writeFile(root_ / "local/tracks", "a file where the folder should be");
  auto r = call("POST", R"({"name":"x","points":[{"lat":1,"lon":2}]})");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("\"error\":"), std::string::npos);
}

}  // namespace
}  // namespace stash
