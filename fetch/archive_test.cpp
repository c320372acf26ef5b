/*
 * Checks glob matching, the unpacking of tar.gz and zip archives, and the fetching of archive
 * items by a Fetcher. Fixtures are written by writeArchive through libarchive's own writer and
 * read back by the extractors under test. ExtractTest runs its cases once per format, with one
 * parameter choosing both the writer and the extractor. ArchiveItemTest serves such fixtures from
 * a FaultServer and runs a one-item manifest, so download, unpacking, marker and folder swap are
 * exercised in that order, and the tests then look at the row, the status and the folders left on
 * disk.
 */
#include "fetch/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/base/fs.h"
#include "core/base/httpc.h"
#include "core/base/json.h"
#include "core/status.h"
#include "core/testkit/testkit.h"
#include "fetch/archive_lib.h"
#include "fetch/fault_server.h"
#include "fetch/fetcher.h"

namespace stash {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

TEST(Glob, Cases) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // The accented name is split into two literals because a hex escape runs on through hex digits
  // and would take in the following c. The pattern with many single stars meets a long run of a's
  // holding no c, which makes a matcher that retries earlier stars do exponential work before it
  // can say no.
  const Case cases[] = {
      {"bin/**", "bin/tool", true},
      {"bin/**", "bin/lib/x.dylib", true},
      {"bin/**", "doc/readme", false},
      {"**/*.zim", "a.zim", true},
      {"**/*.zim", "x/y/a.zim", true},
      {"**/*.zim", "x/y/a.zip", false},
      {"data/*.txt", "data/a.txt", true},
      {"data/*.txt", "data/sub/a.txt", false},
      {"/data/*.txt/", "data/a.txt", true},  // slashes around are ignored
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a?c",
       "a\xC3\xA9"
       "c",
       true},  // "?" is one character, not one byte
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"\\*x", "*x", true},
      {"\\*x", "ax", false},
      {"*a*b*c*d*e*f*g*h*z", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", false},
      // Malformed patterns match nothing, even where a prefix would.
      {"[a-", "a", false},
      {"[]a]", "a", false},
      {"a\\", "a", false},
      {"x[", "x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(globMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;

  // Many "**" against a deep path: each takes as many steps as segments
  // times pattern segments, where trying every split would never end.
  std::string deep;
  // Builds 200 folders named d, so the full name has 201 segments once leaf.txt is added.
  for (int i = 0; i < 200; i++)
    deep += "d/";
  const std::string stars = "**/**/**/**/**/**/**/**/**/**/**/**/";
  // A mismatch is the expensive answer, since every way of sharing the segments among the stars
  // has to be ruled out. A match could be found early by luck.
  EXPECT_FALSE(globMatch(stars + "*.none", deep + "leaf.txt"));
  EXPECT_TRUE(globMatch(stars + "*.txt", deep + "leaf.txt"));
  // Needs two d segments with anything or nothing between them, directly before leaf.txt at the
  // end.
  EXPECT_TRUE(globMatch(stars + "d/**/d/leaf.txt", deep + "leaf.txt"));
  // Fails on a segment in the middle: the last one fits, but no folder is named e.
  EXPECT_FALSE(globMatch(stars + "e/**/leaf.txt", deep + "leaf.txt"));
}

TEST(Glob, IncludeEntry) {
  // An empty list means no filter, not that nothing is admitted.
  EXPECT_TRUE(includeEntry({}, "anything/at/all"));
  // One matching pattern is enough, and the leading "./" that tar members often carry is not part
  // of the compared name.
  EXPECT_TRUE(includeEntry({"doc/*", "bin/tool"}, "./bin/tool"));
  EXPECT_FALSE(includeEntry({"doc/*", "bin/tool"}, "bin/other"));
}

// Members of an archive fixture written with libarchive.
struct Member {
  enum Type { file, dir, symlink, hardlink };
  // Not explicit, so the tests can write members as plain brace lists. The permission comes last
  // and defaults to 0644; a member that wants mode 0 has to say so.
  Member(std::string n, Type t = file, std::string d = "", unsigned p = 0644)
      : name(std::move(n)), type(t), data(std::move(d)), perm(p) {}
  // Handed to libarchive as it stands, which is how names such as "../evil" get into a fixture.
  std::string name;
  Type type;
  std::string data;  // content, or the link target
  unsigned perm;
};

// Returns void because the ASSERT macros used here need it. A failed assertion ends this function
// but not the test that called it.
void writeArchive(const std::string& path, bool zip, const std::vector<Member>& members) {
  struct archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    // Format and filter have to be chosen before the archive is opened for writing.
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, m.perm);
    switch (m.type) {
      case Member::file:
        archive_entry_set_filetype(e, AE_IFREG);
        // The size has to be known before the header is written, because a tar header records it
        // ahead of the content.
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
        break;
      case Member::dir:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case Member::symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.data.c_str());
        break;
      case Member::hardlink:
        // A hard link is a regular entry with a link target set; it carries no content of its own,
        // so no data is written for it below.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.data.c_str());
        break;
    }
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (m.type == Member::file)
      archive_write_data(a, m.data.data(), m.data.size());
    // The writer does not take the entry over, so it is released after each member.
    archive_entry_free(e);
  }
  // Closing writes the end of the archive, which for a zip is the central directory listing its
  // members.
  archive_write_close(a);
  archive_write_free(a);
}

// Uses lstat, so for a link it reports the link's own bits and not the target's. The struct starts
// zeroed, so a missing path gives 0.
unsigned permOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Gives an empty string when the path is missing or is not a link, because the error goes into ec
// instead of being thrown. Tests rely on this to show that a link has been replaced.
std::string linkOf(const std::string& path) {
  std::error_code ec;
  return stdfs::read_symlink(path, ec).string();
}

class ExtractTest : public ::testing::TestWithParam<bool> {
 protected:
  // True selects zip and false tar.gz.
  bool zip() const { return GetParam(); }
  // Writes the members to an archive and unpacks it into dest. The archive is overwritten on each
  // call but dest is not emptied, so a second call in one test unpacks over what the first one
  // left.
  Status extract(const std::vector<Member>& members, const std::vector<std::string>& include = {}) {
    std::string path = tmp / (zip() ? "a.zip" : "a.tar.gz");
    writeArchive(path, zip(), members);
    fsx::mkdirAll(dest);
    return zip() ? extractZip(path, dest, include) : extractTarGz(path, dest, include);
  }
  testkit::TempDir tmp;
  // Two levels below the temporary folder, so a member "../evil" that got out would land at
  // kit/evil, where a test can look for it without leaving the temporary folder.
  std::string dest = tmp / "kit/out";
};

TEST_P(ExtractTest, FilesFoldersAndLinksThatStayInside) {
  // The link bin/libx climbs out of its own folder but stays inside dest, so it is kept. The last
  // three lead above dest, to an absolute path and to dest itself; they are left out while the
  // unpacking as a whole still succeeds.
  std::vector<Member> ms = {
      {"bin/", Member::dir, "", 0755},
      {"bin/tool", Member::file, "#!/bin/sh\n", 0755},
      {"lib/libx.1.dylib", Member::file, "lib", 0644},
      {"lib/libx.dylib", Member::symlink, "libx.1.dylib"},
      {"bin/libx", Member::symlink, "../lib/libx.1.dylib"},
      {"zero", Member::file, "z", 0},
      {"passwd", Member::symlink, "../../etc/passwd"},
      {"abs", Member::symlink, "/etc/passwd"},
      {"self", Member::symlink, "."},
  };
  // The hard link is added for tar alone, and its target comes earlier in the archive so that it
  // exists by then.
  if (!zip())
    ms.push_back({"lib/copy.dylib", Member::hardlink, "lib/libx.1.dylib"});
  auto st = extract(ms);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(testkit::readFile(dest + "/bin/tool"), "#!/bin/sh\n");
  EXPECT_EQ(permOf(dest + "/bin/tool"), 0755u);
  EXPECT_EQ(linkOf(dest + "/lib/libx.dylib"), "libx.1.dylib");
  EXPECT_EQ(testkit::readFile(dest + "/bin/libx"), "lib");
  // Permission bits 0: zip members get 0644, tar members owner read/write.
  EXPECT_EQ(permOf(dest + "/zero"), zip() ? 0644u : 0600u);
  for (const char* refused : {"passwd", "abs", "self"})
    EXPECT_FALSE(testkit::exists(dest + "/" + refused)) << refused;
  if (!zip()) {
    struct stat a {
    }, b{};
    ::stat((dest + "/lib/copy.dylib").c_str(), &a);
    ::stat((dest + "/lib/libx.1.dylib").c_str(), &b);
    // Equal inode numbers show a real hard link, where a copy would have the same content but its
    // own inode.
    EXPECT_EQ(a.st_ino, b.st_ino);
  }
}

TEST_P(ExtractTest, HostileNamesEndTheUnpacking) {
  // The offending member is last in each list, which the loop relies on when it takes the expected
  // name from ms.back(). In "a/../../evil" the first ".." only undoes a, and the second one leaves
  // dest.
  const std::vector<std::vector<Member>> archives = {
      {{"ok", Member::file, "1"}, {"../evil", Member::file, "x"}},
      {{"/tmp/abs-evil", Member::file, "x"}},
      {{"a/../../evil", Member::file, "x"}},
      {{"../evil-dir/", Member::dir}},
  };
  for (const auto& ms : archives) {
    auto st = extract(ms);
    ASSERT_FALSE(st) << ms.back().name;
    // Unlike an outward link, a bad name is an error, and the message quotes it as written,
    // trailing slash included.
    EXPECT_NE(st.error().message.find("unsafe path \"" + ms.back().name + "\""), std::string::npos)
        << st.error().message;
  }
  EXPECT_FALSE(testkit::exists(tmp / "kit/evil"));
  EXPECT_FALSE(testkit::exists(tmp / "kit/evil-dir"));
  EXPECT_FALSE(testkit::exists("/tmp/abs-evil"));
}

TEST_P(ExtractTest, NothingIsWrittenThroughALink) {
  testkit::TempDir outside;
  // A link that stays inside on its own, one that turns a chain of links
  // outward, and members that would write through them.
  auto st = extract({
      {"a/b/", Member::dir},
      {"a/b/t", Member::symlink, "../../m"},
      {"m/", Member::dir},
      {"chain", Member::symlink, "a/b/t/../../../x"},
  });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(linkOf(dest + "/a/b/t"), "../../m");
  // Read as text, a/b/t/../../../x is just x inside dest. But t leads to m, so following it gives
  // m, then dest, then kit, then the temporary folder, and x ends up there.
  EXPECT_FALSE(testkit::exists(dest + "/chain")) << "a chain resolving outside is removed";

  // The first name would land in m, still inside dest, and is refused all the same: a member may
  // not pass through a link wherever that link leads.
  for (const char* through : {"a/b/t/x", "a/b/t/../../../../evil"}) {
    st = extract({{"a/b/", Member::dir},
                  {"a/b/t", Member::symlink, "../../m"},
                  {through, Member::file, "x"}});
    ASSERT_FALSE(st) << through;
    EXPECT_NE(st.error().message.find("unsafe path"), std::string::npos) << st.error().message;
  }
  EXPECT_FALSE(testkit::exists(dest + "/m/x"));
  EXPECT_TRUE(fsx::listDir(outside.path()).empty());

  // A regular member over an earlier link replaces the link.
  st = extract(
      {{"f", Member::symlink, "g"}, {"g", Member::file, "inside"}, {"f", Member::file, "new"}});
  ASSERT_TRUE(st) << st.error().message;
  // An empty result means f is no longer a link. That g keeps its content shows the new bytes did
  // not go through f.
  EXPECT_EQ(linkOf(dest + "/f"), "");
  EXPECT_EQ(testkit::readFile(dest + "/f"), "new");
  EXPECT_EQ(testkit::readFile(dest + "/g"), "inside");
}

TEST_P(ExtractTest, IncludeListAdmitsMembersAndTheirFoldersOnly) {
  auto st = extract({{"bin/", Member::dir},
                     {"bin/tool", Member::file, "t"},
                     {"./bin/lib/x.dylib", Member::file, "x"},
                     {"doc/", Member::dir},
                     {"doc/readme", Member::file, "r"}},
                    {"bin/**"});
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(testkit::readFile(dest + "/bin/tool"), "t");
  // The folder bin/lib has no member of its own, so it must be created for the file.
  EXPECT_EQ(testkit::readFile(dest + "/bin/lib/x.dylib"), "x");
  EXPECT_FALSE(testkit::exists(dest + "/doc"));
}

// A cancelled run stops unpacking before the next member.
TEST_P(ExtractTest, CancellationStopsBetweenMembers) {
  std::string path = tmp / (zip() ? "a.zip" : "a.tar.gz");
  writeArchive(path, zip(), {{"one", Member::file, "1"}, {"two", Member::file, "2"}});
  fsx::mkdirAll(dest);
  std::stop_source stop;
  // Stopped before the call, so the outcome does not depend on timing and not even the first
  // member may appear.
  stop.request_stop();
  auto st = zip() ? extractZip(path, dest, {}, stop.get_token())
                  : extractTarGz(path, dest, {}, stop.get_token());
  ASSERT_FALSE(st);
  EXPECT_TRUE(isCanceled(st.error()));
  EXPECT_FALSE(testkit::exists(dest + "/one"));
}

// The names use an underscore because GoogleTest does not accept a dot in a parameter name.
INSTANTIATE_TEST_SUITE_P(TarGzAndZip, ExtractTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "zip" : "tar_gz"; });

TEST(Extract, MissingLibraryIsAClearError) {
  auto lib = openArchiveLib("libarchive-missing.so.0");
  ASSERT_FALSE(lib);
  EXPECT_TRUE(lib.error().message.starts_with("archive support unavailable: "))
      << lib.error().message;
  // A library without the functions is refused the same way.
  auto other = openArchiveLib("libz.so.1");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "archive support unavailable: no archive_read_new in libz.so.1");
  // The real library still loads after the two refusals.
  EXPECT_TRUE(archiveLib());
}

TEST(Extract, CorruptArchiveIsAnError) {
  testkit::TempDir tmp;
  testkit::writeFile(tmp / "bad.tar.gz", "this is not gzip");
  // Begins with the signature of a zip member header, so a look at the first bytes alone would not
  // reject it.
  testkit::writeFile(tmp / "bad.zip", "PK\x03\x04 nope");
  fsx::mkdirAll(tmp / "out");
  EXPECT_FALSE(extractTarGz(tmp / "bad.tar.gz", tmp / "out", {}));
  EXPECT_FALSE(extractZip(tmp / "bad.zip", tmp / "out", {}));
  EXPECT_FALSE(extractZip(tmp / "missing.zip", tmp / "out", {}));
}

class ArchiveItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.backoff = [](int) { return 1ms; };
  }
  // The id holds a colon, a space and a slash on purpose: each becomes an underscore in the
  // download's file name, giving tools__bin_x.
  Item item(const std::string& path, const std::string& type = "tar.gz") {
    Item it;
    it.id = "tools: bin/x";
    it.kind = "runtime";
    it.archive = type;
    it.url = srv.url(path);
    it.dest = "runtime/tools/";
    return it;
  }
  // Goes through a file because the writer needs a path; the bytes are read out at once, so the
  // next call can reuse it.
  std::string archiveBytes(const std::vector<Member>& ms, bool zip = false) {
    std::string p = tmp / "fixture";
    writeArchive(p, zip, ms);
    return testkit::readFile(p);
  }
  // Returns the item's row and keeps the run's overall status in last, so a test can check both.
  FetchItem run(const Item& it) {
    Manifest m;
    m.items = {it};
    last = f.Run({}, m);
    return f.snapshot().items[0];
  }

  // Order matters here: kit is built from tmp, and the Fetcher from kit.
  testkit::TempDir tmp;
  std::string kit = tmp / "kit";
  fetchtest::FaultServer srv;
  Fetcher f{kit, std::make_shared<httpc::Client>(), std::nullopt};
  Status last;
};

TEST_F(ArchiveItemTest, UnpacksMarksAndSwapsTheFolderWhole) {
  srv.put("/v1.tgz", {archiveBytes({{"bin/tool", Member::file, "v1", 0755}})});
  srv.put("/v2.zip", {archiveBytes({{"bin/tool", Member::file, "v2", 0755}}, true)});
  Item it = item("/v1.tgz");
  auto row = run(it);
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_EQ(row.status, "done");
  const std::string dir = kit + "/runtime/tools";
  EXPECT_EQ(testkit::readFile(dir + "/bin/tool"), "v1");
  auto marker = json::parse(testkit::readFile(dir + "/" + kItemMarker));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->members.at(0).first, "url");
  EXPECT_EQ(marker->getString("url"), it.url);
  EXPECT_TRUE(endsWith(marker->getString("extracted"), "Z"));
  EXPECT_TRUE(archiveDone(dir, it.url));
  EXPECT_FALSE(testkit::exists(kit + "/runtime/tools.extracting"));
  EXPECT_FALSE(testkit::exists(kit + "/state/downloads/tools__bin_x.tar.gz"));
  // An empty folder also rules out a leftover partial file or source note.
  EXPECT_TRUE(fsx::listDir(kit + "/state/downloads").empty());

  // Unchanged: present without network.
  int before = srv.total();
  row = run(it);
  EXPECT_EQ(row.status, "present");
  // The request count has not moved, so the marker alone decided that the item is present.
  EXPECT_EQ(srv.total(), before);

  // A new url replaces the folder; hand-placed files go with it.
  testkit::writeFile(dir + "/mine.txt", "by hand");
  row = run(item("/v2.zip", "zip"));
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_EQ(testkit::readFile(dir + "/bin/tool"), "v2");
  EXPECT_FALSE(testkit::exists(dir + "/mine.txt"));
}

TEST_F(ArchiveItemTest, HostileArchiveLeavesNothingBehind) {
  srv.put("/evil.tgz", {archiveBytes({{"ok", Member::file, "1"}, {"../evil", Member::file, "x"}})});
  auto row = run(item("/evil.tgz"));
  ASSERT_FALSE(last);
  EXPECT_EQ(row.status, "error");
  // The member ok comes before the bad one, so unpacking had already begun when it failed; neither
  // the final folder nor the working one may remain.
  EXPECT_EQ(row.error, "extract: unsafe path \"../evil\"");
  EXPECT_FALSE(testkit::exists(kit + "/runtime/tools"));
  EXPECT_FALSE(testkit::exists(kit + "/runtime/tools.extracting"));
  EXPECT_FALSE(testkit::exists(kit + "/runtime/evil"));
  // The archive stays for inspection; the next run downloads it again.
  EXPECT_TRUE(testkit::exists(kit + "/state/downloads/tools__bin_x.tar.gz"));
}

TEST_F(ArchiveItemTest, RefusedBeforeAnyDownload) {
  struct Case {
    std::string dest, type, want;
  };
  // The first two destinations name the kit folder itself, and swapping that would take away
  // everything in it. The kit.json written below stands for that content.
  const Case cases[] = {
      {"", "tar.gz", "unsafe path \"\""},
      {"./", "zip", "unsafe path \"./\""},
      {"../elsewhere", "zip", "unsafe path \"../elsewhere\""},
      {"x", "rar", "unknown archive type \"rar\""},
  };
  testkit::writeFile(kit + "/kit.json", "{}");
  for (const auto& c : cases) {
    Item it = item("/never", c.type);
    it.dest = c.dest;
    auto row = run(it);
    EXPECT_EQ(row.error, c.want) << c.dest;
  }
  EXPECT_EQ(srv.total(), 0);
  EXPECT_TRUE(testkit::exists(kit + "/kit.json"));
}

}  // namespace
}  // namespace stash
