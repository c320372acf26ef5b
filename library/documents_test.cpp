/*
 * Checks title picking, snippet cutting, search, article reading and raw serving of the owner's
 * documents against real files in a temporary kit root. The title and snippet tests call their
 * functions directly on strings. The others share a fixture that fills a fresh root and kit for
 * each test, then add files or links of their own before calling fileSearch, fileArticle or
 * handleFiles. Since files are written straight to disk, a search sees a change through its walk
 * and the status it compares with the cache. Expected paths and order depend on the fixture's
 * exact files, so a file added there can change several tests.
 */
#include "library/documents.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "core/base/http_testing.h"
#include "core/base/strf.h"
#include "core/testkit/testkit.h"
#include "library/search.h"
#include "library/terms.h"

namespace stash {
namespace {

TEST(FileTitle, Cases) {
  struct Case {
    const char* path;
    const char* text;
    const char* want;
  };
  std::string late;
  for (int i = 0; i < 45; i++)
    late += "line\n";
  late += "# Too late";
  // Between them the rows need quotes stripped from a title line, white space trimmed around an
  // indented heading, "#not" refused for want of a space after the sign, and ".notes" kept whole,
  // because just the last extension is cut off.
  const Case cases[] = {
      {"/k/local/a.md", "---\ntitle: 'Water filters'\n---\nbody", "Water filters"},
      {"/k/local/b.md", "intro\n  #  Boiling water  \n", "Boiling water"},
      {"/k/local/c.MD", "title: \"Quoted\"", "Quoted"},
      {"/k/local/d.markdown", "# Heading", "d"},
      {"/k/local/e.md", "no heading\n#not one", "e"},
      {"/k/local/f.md", late.c_str(), "f"},
      {"/k/local/.notes.md", "", ".notes"},
      {"/k/local/g.txt", "# Not markdown", "g"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fileTitle(c.path, c.text), c.want) << c.path;
}

// The stem is found at byte 500, and a third of the width, 80, goes before it, so the window would
// start at 420. That byte continues a character, so the start steps back to 419. The end was fixed
// earlier at 420 + 240 = 660, well short of 2000, hence the dots on both sides.
TEST(SnippetAround, Window) {
  std::string text(2000, 'a');
  for (size_t i = 0; i < text.size(); i += 50)
    text[i] = '\n';
  // This also overwrites the newline at byte 500, so the word directly follows the run of letters
  // before it.
  text.replace(500, 6, "boiled");
  text[419] = '\xC3';  // a two-byte character across the window's start
  text[420] = '\xA9';
  std::string s = snippetAround(text, {"boiling"}, 240);
  EXPECT_TRUE(s.starts_with("...\xC3\xA9")) << s.substr(0, 10);  // moved back to byte 419
  EXPECT_TRUE(s.ends_with("..."));
  EXPECT_EQ(s.find('\n'), std::string::npos);
  EXPECT_NE(s.find("boiled"), std::string::npos);

  // The text is shorter than the window, so nothing is cut and no dots appear; runs of spaces and
  // newlines become one space.
  EXPECT_EQ(snippetAround("Ten bytes boil  here\n\nand more", {"boil"}, 240),
            "Ten bytes boil here and more");
  // With no stem found the window starts at 0, so there are dots at the end but none in front.
  EXPECT_EQ(snippetAround("abcdefghij", {"zzz"}, 4), "abcd...");
}

// A root with a small library, an answer, and decoys that contain the word "water" but must not
// turn up in a search for it.
class Documents : public ::testing::Test {
 protected:
  // kit_ is built from root_.path(), so root_ must be declared first; members are destroyed in
  // reverse order, so the kit also goes before its folder does.
  Documents() : kit_(newKit(root_.path())) {
    setupLibrary(*kit_);
    put("library/notes.md", "title: 'Water filters'\nCeramic filters remove grit from water.\n");
    put("library/.notes.md", "A hidden-name note about water.\n");
    put("library/.hidden/secret.md", "water secret\n");
    put("library/guide/page.html",
        "<html><head><title>T</title></head><body><h1>Water page</h1><p>Plain water.</p>"
        "<script>water()</script></body></html>");
    // The bytes contain "water" but the name does not, so a hit for that word would mean that a
    // document's contents had been read.
    put("library/Manual.PDF", "%PDF-1.4 water");
    // The name matches, but the extension is neither a text nor a document one, so the walk drops
    // it.
    put("library/water.zim", "not searched");
    put("local/answers/water-answer.md", "Water: boil it.\n");
    put("local/trip.txt", "No matching words.\n");
    // This and the next file lie outside the two walked folders. They serve as targets for the
    // links and the refused paths below.
    put("state/config.json", "{\"water\": 1}");
    put("outside/water-secret.txt", "water outside\n");
  }
  void put(const std::string& rel, const std::string& data) {
    testkit::writeFile(root_ / rel, data);
  }
  std::string root() const { return root_.path(); }

  testkit::TempDir root_;
  std::unique_ptr<Kit> kit_;
};

// A limit keeps the best hits (ties to the earlier in the walk), in walk
// order: those a merge of all hits would rank first.
TEST_F(Documents, LimitKeepsTheBestHitsInWalkOrder) {
  for (std::vector<std::string> terms : {std::vector<std::string>{"water"}, {"water", "filter"}}) {
    auto all = fileSearch(*kit_, terms, 1000);
    // Fewer hits would leave the loop below with hardly any limit that has to drop something.
    ASSERT_GE(all.size(), 3u);
    for (size_t k = 1; k <= all.size(); k++) {
      auto best = bestByScore(all, k);
      // bestByScore gives positions in all; sorting them restores walk order, which is how
      // fileSearch returns its hits.
      std::sort(best.begin(), best.end());
      std::vector<std::string> want, got;
      for (size_t i : best)
        want.push_back(all[i].path + " " + all[i].snippet);
      for (const auto& h : fileSearch(*kit_, terms, static_cast<int>(k)))
        got.push_back(h.path + " " + h.snippet);
      EXPECT_EQ(got, want) << "limit " << k;
    }
  }
}

TEST_F(Documents, SearchWalksBothFoldersOnly) {
  // One link leads out of the two folders and must vanish from the hits; the other leads from
  // local/ into library/ and must be listed under the link's own path.
  ASSERT_EQ(::symlink((root() + "/outside/water-secret.txt").c_str(),
                      (root() + "/local/link-out.txt").c_str()),
            0);
  ASSERT_EQ(
      ::symlink((root() + "/library/notes.md").c_str(), (root() + "/local/link-in.md").c_str()), 0);
  auto hits = fileSearch(*kit_, {"water"}, 20);
  std::vector<std::string> paths;
  for (const auto& h : hits)
    paths.push_back(h.path);
  // Names sort by byte, so ".notes.md" comes first. A leading dot hides a folder such as .hidden,
  // but not a file.
  EXPECT_EQ(paths, (std::vector<std::string>{"library/.notes.md", "library/guide/page.html",
                                             "library/notes.md", "local/answers/water-answer.md",
                                             "local/link-in.md"}));
  ASSERT_EQ(hits.size(), 5u);
  const auto& page = hits[1];
  EXPECT_EQ(page.title, "Water page");
  EXPECT_EQ(page.snippet, "Water page Plain water.");  // converted text, not markup
  EXPECT_EQ(page.source, "library/guide");
  EXPECT_EQ(page.kind, "file");
  EXPECT_EQ(hits[2].title, "Water filters");
  EXPECT_EQ(hits[3].kind, "answer");
  EXPECT_EQ(hits[3].zim, "files");

  // Other documents match by name and path only, never by their bytes.
  auto docs = fileSearch(*kit_, {"manual"}, 20);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].title, "Manual");
  EXPECT_EQ(docs[0].snippet, "PDF document");
  EXPECT_EQ(docs[0].kind, "document");
  EXPECT_EQ(docs[0].url, "/files/library/Manual.PDF");
  EXPECT_EQ(docs[0].source, "library");
  // "1.4" occurs just in the PDF's bytes.
  EXPECT_TRUE(fileSearch(*kit_, {"1.4"}, 20).empty());
}

TEST_F(Documents, CacheRereadsOnlyChangedFiles) {
  const std::string path = root() + "/local/trip.txt";
  // Besides finding nothing, this search puts the file's reading in the cache, which the next
  // steps depend on.
  ASSERT_TRUE(fileSearch(*kit_, {"glacier"}, 20).empty());
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // Same size and modification time: the cached text is used.
  put("local/trip.txt", "Glacier crossing.\n\n");
  // Both texts are 19 bytes, so this changes nothing now; it keeps the sizes equal if either text
  // is edited.
  ASSERT_EQ(::truncate(path.c_str(), before.st_size), 0);
  // The entries are access time, then modification time. The full timespec is restored because the
  // cache compares nanoseconds.
  struct timespec times[2] = {before.st_mtim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  // The file now does contain the word, so an empty result shows that the old reading was used.
  EXPECT_TRUE(fileSearch(*kit_, {"glacier"}, 20).empty());
  // A new modification time: read again.
  times[1].tv_sec += 5;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto hits = fileSearch(*kit_, {"glacier"}, 20);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, "local/trip.txt");
}

// Every hit scores what termScore gives for title + " " + name and the text,
// wherever the words fall: across the fast matcher's 16-byte steps, in the
// last bytes, overlapping themselves, past the body's cap, or only in the name.
TEST_F(Documents, ScoresAgreeWithTermScore) {
  struct Case {
    std::string rel;
    std::string text;
  };
  // Runs of 0 to 16 letters shift each "ember" to a new offset: the first three start at bytes 0,
  // 7 and 15, and the third crosses byte 16.
  std::string blocks;
  for (int i = 0; i < 40; i++)
    blocks += std::string(static_cast<size_t>(i % 17), 'x') + "ember ";
  const Case cases[] = {
      {"local/s/a.txt", "ember"},
      {"local/s/b.txt", std::string(15, 'y') + "ember"},
      {"local/s/c.txt", std::string(16, 'y') + "embe"},
      {"local/s/d.txt", blocks},
      {"local/s/e.txt", "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee emberember"},
      {"local/s/f.txt", std::string(200, ' ') + "EMBERS and 7 or 77 " + std::string(40, '7')},
      {"local/s/g.md", "# Ember Notes\n" + std::string(3000, 'z') + " tinder"},
      {"local/s/ember-only-in-name.txt", "nothing here"},
      {"local/s/h.txt", "Glühende Emberglut GLÜHENDE"},
      {"local/s/i.txt", std::string(60, 'e') + "mbe"},
  };
  for (const auto& c : cases)
    put(c.rel, c.text);
  for (const std::vector<std::string>& terms :
       std::vector<std::vector<std::string>>{{"ember"},
                                             {"embers", "tinder"},
                                             {"7"},
                                             {"glühende"},
                                             {"eeee"},
                                             {"notes", "ember", "zzzzzzzzzzzzzzzzzz"}}) {
    // The expected scores come from termScore on the original strings, with no cache or stored
    // lower-case copy involved. Zero scores are left out because fileSearch drops them too.
    std::map<std::string, double> want;
    for (const auto& c : cases) {
      const std::string full = root() + "/" + c.rel;
      const std::string name = c.rel.substr(c.rel.rfind('/') + 1);
      const double score = termScore(terms, fileTitle(full, c.text) + " " + name, c.text).score;
      if (score > 0)
        want[c.rel] = score;
    }
    std::map<std::string, double> got;
    // The fixture's six searchable files and these ten make 16, so a limit of 20 cuts nothing off.
    // The fixture's own hits, such as those for "notes", are filtered out by path.
    for (const auto& h : fileSearch(*kit_, terms, 20)) {
      if (h.path.starts_with("local/s/"))
        got[h.path] = h.score;
    }
    EXPECT_EQ(got, want) << terms[0];
  }
}

// Enough files to be scored on several threads: hits stay in walk order, and a
// changed, added or removed file shows at the very next search.
TEST_F(Documents, ManyFilesKeepOrderAndFollowChanges) {
  // With the fixture's files the walk meets 1506, and 1506 / 256 = 5 is capped at 3 helper
  // threads.
  std::vector<std::string> want;
  for (int i = 0; i < 1500; i++) {
    const std::string rel = strf("local/many/d%02d/f%04d.txt", i % 13, i);
    const bool hit = i % 7 == 0;
    put(rel, hit ? "a note on kindling" : "a note on nothing");
    if (hit)
      want.push_back(rel);
  }
  // Files were made in number order but are spread over 13 folders, so f0091 in d00 comes before
  // f0007 in d07.
  std::sort(want.begin(), want.end());  // the walk's lexical order
  auto paths = [&] {
    std::vector<std::string> out;
    for (const auto& h : fileSearch(*kit_, {"kindling"}, 1000))
      out.push_back(h.path);
    return out;
  };
  EXPECT_EQ(paths(), want);

  const std::string changed = "local/many/d05/f0005.txt";     // no hit so far
  put(changed, "kindling, kindling and more kindling here");  // new size
  // The sorted list begins d00/f0000, f0091, f0182, f0273, so this removes f0273. Its reading may
  // still be cached, but a search scores just what the walk meets.
  std::filesystem::remove(root() + "/" + want[3]);
  put("local/many/d00/f9999.md", "# Kindling\n");
  auto hits = fileSearch(*kit_, {"kindling"}, 1000);
  std::map<std::string, double> got;
  for (const auto& h : hits)
    got[h.path] = h.score;
  EXPECT_EQ(got.count(want[3]), 0u);
  EXPECT_EQ(got[changed], 3);
  EXPECT_EQ(got["local/many/d00/f9999.md"], 5 + 1);  // title, then the body's heading
  // One hit was removed and two were added.
  EXPECT_EQ(hits.size(), want.size() + 1);
  EXPECT_TRUE(std::is_sorted(hits.begin(), hits.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
  // With a limit of 20, the best 20 of them: the two that score highest,
  // then the earliest of the rest in the walk, all with snippets.
  auto best = fileSearch(*kit_, {"kindling"}, 20);
  ASSERT_EQ(best.size(), 20u);
  // This file scores lower than the two best, yet comes first, so the limited list is in walk
  // order and not in order of score.
  EXPECT_EQ(best[0].path, "local/many/d00/f0000.txt");
  EXPECT_EQ(std::count_if(best.begin(), best.end(),
                          [&](const auto& h) {
                            return h.path == changed || h.path == "local/many/d00/f9999.md";
                          }),
            2);
  for (const auto& h : best)
    EXPECT_FALSE(h.snippet.empty()) << h.path;
}

TEST_F(Documents, LargeFilesAreNotSearched) {
  // The word matches and the size is six bytes over the limit, so size alone keeps the file out.
  put("local/big.txt", "water " + std::string(kMaxSearchedFile, 'x'));
  for (const auto& h : fileSearch(*kit_, {"water"}, 20))
    EXPECT_NE(h.path, "local/big.txt");
}

TEST_F(Documents, Articles) {
  struct Case {
    const char* path;
    const char* error;  // nullptr: read
    const char* title;
    const char* contentType;
  };
  // A leading slash is accepted, and water.zim can be read although it is not searched. A ".."
  // path that stays within the root gets the two-folder message, while one that climbs above the
  // root gets the unsafe path refusal. A folder is reported like a missing file.
  const Case cases[] = {
      {"/library/notes.md", nullptr, "Water filters", "text/markdown"},
      {"library/guide/page.html", nullptr, "Water page", "text/html"},
      {"library/Manual.PDF", nullptr, "Manual.PDF", "application/pdf"},
      {"library/water.zim", nullptr, "water", "text/plain"},
      {"state/config.json", "only library/ and local/ files can be read", "", ""},
      {"library/../state/config.json", "only library/ and local/ files can be read", "", ""},
      {"local/../../etc/passwd", "unsafe path \"local/../../etc/passwd\"", "", ""},
      {"library/missing.md", "no such file: library/missing.md", "", ""},
      {"library/guide", "no such file: library/guide", "", ""},
  };
  for (const auto& c : cases) {
    auto a = fileArticle(*kit_, c.path, 0);
    if (c.error) {
      ASSERT_FALSE(a) << c.path;
      EXPECT_EQ(a.error().message, c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(a) << c.path << ": " << a.error().message;
    EXPECT_EQ(a->title, c.title) << c.path;
    EXPECT_EQ(a->contentType, c.contentType) << c.path;
    EXPECT_EQ(a->zim, "files");
  }
  auto notes = fileArticle(*kit_, "/library/notes.md", 0);
  EXPECT_EQ(notes->path, "library/notes.md");
  EXPECT_EQ(notes->url, "/files/library/notes.md");
  auto pdf = fileArticle(*kit_, "library/Manual.PDF", 0);
  EXPECT_EQ(pdf->text, "");
  EXPECT_EQ(pdf->note,
            "binary document; text extraction is not available in this version, open the url to "
            "read it");
  // The limit counts bytes of the file as it stands, title line included: "title: 'Wate" is 12.
  auto cut = fileArticle(*kit_, "library/notes.md", 12);
  EXPECT_EQ(cut->text, "title: 'Wate");
  EXPECT_TRUE(cut->truncated);
}

// The path itself lies under local/, so the refusal has to come from where the link really leads.
TEST_F(Documents, ArticleThroughLinkOut) {
  ASSERT_EQ(::symlink((root() + "/outside/water-secret.txt").c_str(),
                      (root() + "/local/link-out.txt").c_str()),
            0);
  auto a = fileArticle(*kit_, "local/link-out.txt", 0);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message, "only library/ and local/ files can be read");
}

// The folders themselves may be links to another drive.
TEST_F(Documents, LinkedFolderIsServed) {
  testkit::TempDir other;
  testkit::writeFile(other / "far.md", "# Far away\nwater far\n");
  // The fixture has already made local/ as a real folder, and symlink fails when the name exists.
  std::filesystem::remove_all(root() + "/local");
  ASSERT_EQ(::symlink(other.path().c_str(), (root() + "/local").c_str()), 0);
  auto a = fileArticle(*kit_, "local/far.md", 0);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->title, "Far away");
  bool found = false;
  // The walk opens the top folder by its path, which follows the link; just the links met inside a
  // folder are left unfollowed.
  for (const auto& h : fileSearch(*kit_, {"far"}, 20))
    found = found || h.path == "local/far.md";
  EXPECT_TRUE(found);
}

TEST_F(Documents, ServeFiles) {
  ASSERT_EQ(::symlink((root() + "/outside/water-secret.txt").c_str(),
                      (root() + "/local/link-out.txt").c_str()),
            0);
  ASSERT_EQ(::symlink((root() + "/outside").c_str(), (root() + "/library/outdir").c_str()), 0);
  http::testing::TestServer server(
      [this](http::Request& r, http::ResponseWriter& w) { handleFiles(*kit_, r, w); });
  // A request that fails gives a default RawResponse, so the checks can run without a missing
  // value being read.
  auto get = [&](const std::string& target, const std::vector<std::string>& headers = {}) {
    return testkit::httpRequest(server.port(), "GET", target, headers)
        .value_or(testkit::RawResponse{});
  };
  auto md = get("/files/library/notes.md");
  EXPECT_EQ(md.status, 200);
  // Raw Markdown goes out as plain text, unlike the text/markdown that fileArticle reports.
  EXPECT_EQ(md.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_NE(md.body.find("Ceramic"), std::string::npos);
  auto html = get("/files/library/guide/page.html");
  EXPECT_EQ(html.status, 200);
  // Under this header a browser runs no scripts from the page and gives it an origin of its own.
  EXPECT_EQ(html.header("content-security-policy"), "sandbox");
  EXPECT_NE(html.header("content-type").find("text/html"), std::string::npos);
  // Both ends of a byte range are included, so 0-3 is four bytes.
  auto range = get("/files/library/Manual.PDF", {"Range: bytes=0-3"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "%PDF");

  // Covers files outside the two folders, the folders themselves, a missing file, a linked file, a
  // file below a linked folder, and ".." in percent-encoded form. Status and body are the same for
  // each, so a reply does not tell a refused file from a missing one.
  for (const char* refused :
       {"/files/state/config.json", "/files/library/", "/files/library", "/files/local/missing.md",
        "/files/local/link-out.txt", "/files/library/outdir/water-secret.txt",
        "/files/library/%2e%2e/state/config.json", "/files/outside/water-secret.txt"}) {
    auto r = get(refused);
    EXPECT_EQ(r.status, 404) << refused;
    EXPECT_EQ(r.body, "404 page not found\n") << refused;
  }
}

}  // namespace
}  // namespace stash
