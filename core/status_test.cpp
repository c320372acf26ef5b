/*
 * Checks that the status answer, whose item rows are spliced in as text, equals the record that
 * status() builds member by member. Each test lays out a kit in a temporary folder, calls
 * handleStatus without a server and compares the body with the compact dump of status() for the
 * same kit. The second test also pins the expected presence values and changes the folder between
 * two answers.
 */
#include "core/status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/base/http_testing.h"
#include "core/testkit/testkit.h"

namespace stash {
namespace {

// /api/status writes its item rows straight to text; the answer must be the
// record's own compact form, whatever the rows.
TEST(HandleStatus, AnswerIsTheRecordInCompactForm) {
  // The empty list must come out as null. The second manifest has quotes to escape, and a title
  // spelling the very text that handleStatus replaces.
  const char* manifests[] = {
      R"({"kit_version":1,"name":"Empty","items":[]})",
      R"({"kit_version":1,"name":"Two <&>","items":[
        {"id":"a","kind":"zim","title":"A \"quoted\" book","dest":"library/a.zim","size_mb":1.5},
        {"id":"items","kind":"zim","title":"\"items\":null","dest":"library/b.zim"}]})",
  };
  for (const char* text : manifests) {
    testkit::TempDir d;
    testkit::writeFile(d / "kit.json", text);
    testkit::writeFile(d / "library/a.zim", "on the drive");
    auto kit = newKit(d.path());
    // The record is built twice for each comparison, so its "online" member has to come out the
    // same both times.
    kit->forceOffline = true;
    http::Request r;
    r.method = "GET";
    http::testing::RecordingWriter w;
    handleStatus(*kit, r, w);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body, json::dumpCompact(status(*kit)) + "\n") << text;
  }
}

// The rows are written from plans kept per parsed manifest, with each
// item's presence looked up afresh: they must equal the record's own rows
// for every kind of item and entry, and follow the drive at once.
TEST(HandleStatus, RowsFollowTheDriveForEveryKindOfItem) {
  testkit::TempDir d;
  testkit::writeFile(d / "kit.json", R"({"kit_version":1,"name":"Edge","items":[
    {"id":"file","kind":"zim","title":"back \\ slash","dest":"library/a.zim"},
    {"id":"folder","kind":"zim","title":"f","dest":"library/dir"},
    {"id":"to-folder","kind":"zim","title":"l","dest":"library/linkdir"},
    {"id":"to-file","kind":"zim","title":"l","dest":"library/./linkfile"},
    {"id":"dangling","kind":"zim","title":"l","dest":"library/dangling"},
    {"id":"outside","kind":"zim","title":"o","dest":"../x/library/a.zim"},
    {"id":"root","kind":"zim","title":"r","dest":""},
    {"id":"files","kind":"tool","title":"t","dest":"tools","files":[
      {"url":"u","dest":"library/a.zim"},{"url":"u","dest":"library/dangling"}]},
    {"id":"files-missing","kind":"tool","title":"t","dest":"tools","files":[
      {"url":"u","dest":"library/a.zim"},{"url":"u","dest":"library/later"}]},
    {"id":"unpacked","kind":"maps","title":"m","url":"https://e/m.tgz","dest":"maps/m",
     "archive":"tar.gz"},
    {"id":"other-url","kind":"maps","title":"m","url":"https://e/n.tgz","dest":"maps/m",
     "archive":"tar.gz"}]})");
  testkit::writeFile(d / "library/a.zim", "x");
  testkit::writeFile(d / "library/dir/x", "x");
  ASSERT_EQ(::symlink("dir", (d / "library/linkdir").c_str()), 0);
  ASSERT_EQ(::symlink("a.zim", (d / "library/linkfile").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (d / "library/dangling").c_str()), 0);
  // Both archive items unpack to maps/m, but the marker names only the first one's url, so the
  // second must read as missing.
  testkit::writeFile(d / (std::string("maps/m/") + kItemMarker), R"({"url":"https://e/m.tgz"})");
  auto kit = newKit(d.path());
  kit->forceOffline = true;
  auto answer = [&] {
    http::Request r;
    r.method = "GET";
    http::testing::RecordingWriter w;
    handleStatus(*kit, r, w);
    EXPECT_EQ(w.body, json::dumpCompact(status(*kit)) + "\n");
    return json::Json::parse(w.body);
  };
  auto presence = [](const json::Json& rec) {
    std::string out;
    for (const auto& it : rec["items"])
      out += it["present"].get<bool>() ? '1' : '0';
    return out;
  };
  // One digit per item in manifest order. The dangling link counts as present because the entry
  // itself exists and does not lead to a folder; the link to a folder does not count.
  EXPECT_EQ(presence(answer()), "10011001010");
  testkit::writeFile(d / "library/later", "x");
  ::unlink((d / "library/a.zim").c_str());
  // Without a.zim, "file" and "files" turn to 0. "to-file" stays 1 as a link that now dangles, and
  // "files-missing" stays 0: it gained library/later but lost a.zim.
  EXPECT_EQ(presence(answer()), "00011000010");
}

}  // namespace
}  // namespace stash
