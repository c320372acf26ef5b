#include "library/documents.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <shared_mutex>

#include "core/base/fs.h"
#include "core/base/strf.h"
#include "core/base/tasks.h"
#include "library/html_text.h"
#include "library/search.h"
#include "library/terms.h"
#include "library/unicode_text.h"

namespace stash {

namespace {

constexpr const char* kWalked[] = {"library", "local"};

int64_t modNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::string toUpperAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
  }
  return out;
}

std::string baseWithoutExt(std::string_view name) {
  std::string ext = fileExt(name);
  return std::string(name.substr(0, name.size() - ext.size()));
}

// The folders a walk met, open for the search's length, so that each file's
// status is taken relative to its folder: a status call per file is most of
// a warm search, and a full path makes the kernel look up every component.
// Held to a few hundred, so that a deep tree cannot use up the daemon's file
// descriptors; folders past that use full paths.
constexpr size_t kMaxFolders = 256;

struct Folders {
  std::vector<int> fds;
  Folders() = default;
  Folders(const Folders&) = delete;
  Folders& operator=(const Folders&) = delete;
  ~Folders() {
    for (int fd : fds)
      ::close(fd);
  }
};

// One file met by the walk, kept for scoring.
struct Found {
  std::string full;  // root + "/" + rel
  size_t relAt;      // where the path below the root begins in full
  size_t nameAt;     // where the file's name begins in full
  int dirFd;         // its folder (Folders), or -1: use the full path
  bool text;         // a text file; otherwise a document
  bool viaLink;
  std::string_view rel() const { return std::string_view(full).substr(relAt); }
  std::string_view name() const { return std::string_view(full).substr(nameAt); }
};

// Appends every text or document file below root/rel to out, in lexical
// order, depth first. Folders whose names begin with "." are skipped, and
// links to folders are not followed. Only names are read here: the status of
// each file is taken later, off this thread.
void walk(const std::string& root, const std::string& rel, Folders& folders,
          std::vector<Found>& out) {
  const std::string dirPath = root + "/" + rel;
  DIR* d = ::opendir(dirPath.c_str());
  if (!d)
    return;
  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..")
      continue;
    entries.push_back({std::string(n), e->d_type});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  const int fd = ::dirfd(d);
  // A descriptor of the folder for the status calls, outliving this stream;
  // without one, the full paths serve.
  int keptFd = -1;
  for (auto& e : entries) {
    unsigned char type = e.type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) {
      if (e.name[0] != '.')
        walk(root, rel + "/" + e.name, folders, out);
    } else if (type == DT_LNK || type == DT_REG) {
      const std::string ext = fileExt(e.name);
      const bool text = isTextExt(ext);
      if (!text && !isDocExt(ext))
        continue;
      if (keptFd < 0 && text && folders.fds.size() < kMaxFolders) {
        keptFd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (keptFd >= 0)
          folders.fds.push_back(keptFd);
      }
      std::string full = dirPath + "/" + e.name;
      const size_t nameAt = full.size() - e.name.size();
      out.push_back({std::move(full), root.size() + 1, nameAt, keptFd, text, type == DT_LNK});
    }
  }
  ::closedir(d);
}

// The cached reading of fullPath when its status is unchanged; cache.mu held
// (shared will do).
std::shared_ptr<const fileText> cachedLocked(FileTextCache& cache, const std::string& fullPath,
                                             const FileStatus& st) {
  auto it = cache.m.find(fullPath);
  if (it != cache.m.end() && it->second->mod == st.mod && it->second->size == st.size)
    return it->second;
  return nullptr;
}

// A scored file: a hit when score > 0.
struct Scored {
  double score = 0;
  std::shared_ptr<const fileText> text;  // a text file's reading
};

// The score of f (0: no hit). A text file comes with its status (none: skip
// it) and its cached reading when that is current. Only scores are worked
// out here: the hits themselves are made for the best of them alone.
void scoreFile(Kit& kit, const Found& f, const std::optional<FileStatus>& st,
               const std::vector<std::string>& stems, Scored& out) {
  if (f.text) {
    if (!st)
      return;
    if (!out.text)
      out.text = readTextFile(kit.naut->texts, f.full, *st);
    if (!out.text)
      return;
    out.score = scoreStems(stems, out.text->lowerTitleName, out.text->lower).score;
  } else {
    if (f.viaLink && confinedPath(kit.root, f.full).empty())
      return;
    out.score =
        scoreStems(stems, lowerUnicode(baseWithoutExt(f.name())), lowerUnicode(f.rel())).score;
  }
}

// The hit of a scored file, with its snippet.
SearchResult hitOf(const Found& f, const Scored& s, const std::vector<std::string>& stems) {
  SearchResult r;
  if (s.text) {
    r.title = s.text->title;
    r.kind = f.rel().starts_with("local/answers/") ? "answer" : "file";
    r.snippet = snippetAt(s.text->text, s.text->lower, stems, 240);
  } else {
    r.title = baseWithoutExt(f.name());
    r.snippet = toUpperAscii(fileExt(f.name()).substr(1)) + " document";
    r.kind = "document";
  }
  r.score = s.score;
  r.zim = "files";
  r.path = f.rel();
  r.url = "/files/" + escapePath(r.path);
  r.source = fsx::dirName(r.path);
  return r;
}

// Scores found[begin, end) into scored[begin, end): the status of every text
// file first, then their cached readings under one hold of the cache lock (a
// hold per file has the threads queueing on it), then reading and scoring.
constexpr size_t kChunk = 32;  // files scored together

void scoreChunk(Kit& kit, const std::vector<Found>& found, size_t begin, size_t end,
                const std::vector<std::string>& stems, std::vector<Scored>& scored) {
  std::array<std::optional<FileStatus>, kChunk> st;
  for (size_t i = begin; i < end; i++) {
    const Found& f = found[i];
    if (!f.text || (f.viaLink && confinedPath(kit.root, f.full).empty()))
      continue;
    struct stat s;
    const int r = f.dirFd >= 0 ? ::fstatat(f.dirFd, f.full.c_str() + f.nameAt, &s, 0)
                               : ::stat(f.full.c_str(), &s);
    if (r == 0 && S_ISREG(s.st_mode) && s.st_size <= kMaxSearchedFile)
      st[i - begin] = FileStatus{modNanos(s), s.st_size};
  }
  {
    FileTextCache& cache = kit.naut->texts;
    std::shared_lock lock(cache.mu);
    for (size_t i = begin; i < end; i++) {
      if (st[i - begin])
        scored[i].text = cachedLocked(cache, found[i].full, *st[i - begin]);
    }
  }
  for (size_t i = begin; i < end; i++)
    scoreFile(kit, found[i], st[i - begin], stems, scored[i]);
}

// Runs fn(begin, end) over chunks of [0, n), on this thread and up to
// kMaxHelpers more when n is large enough to repay starting them. Most of a
// warm search is one status call per file, which threads overlap well.
constexpr size_t kMaxHelpers = 3;
constexpr size_t kPerThread = 256;  // fewer items than this per thread: not worth a thread

template <class F>
void forEachChunk(size_t n, const F& fn) {
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t at; (at = next.fetch_add(kChunk)) < n;)
      fn(at, std::min(n, at + kChunk));
  };
  runShared(std::min(kMaxHelpers, n / kPerThread), run);
}

}  // namespace

std::string fileExt(std::string_view name) {
  return toLower(fsx::extension(name));
}

bool isTextExt(std::string_view ext) {
  for (std::string_view e : {".md", ".markdown", ".txt", ".json", ".html", ".htm", ".csv"}) {
    if (ext == e)
      return true;
  }
  return false;
}

bool isDocExt(std::string_view ext) {
  for (std::string_view e : {".pdf", ".epub", ".docx", ".odt", ".djvu"}) {
    if (ext == e)
      return true;
  }
  return false;
}

std::string articleContentType(std::string_view ext) {
  if (ext == ".md" || ext == ".markdown")
    return "text/markdown";
  if (ext == ".csv")
    return "text/csv";
  if (ext == ".htm" || ext == ".html")
    return "text/html";
  if (ext == ".json")
    return "application/json";
  if (ext == ".pdf")
    return "application/pdf";
  return "text/plain";
}

std::shared_ptr<const fileText> readTextFile(FileTextCache& cache, const std::string& fullPath,
                                             const FileStatus& st) {
  {
    std::shared_lock lock(cache.mu);
    if (auto ft = cachedLocked(cache, fullPath, st))
      return ft;
  }
  auto data = fsx::readFile(fullPath);
  if (!data)
    return nullptr;
  auto ft = std::make_shared<fileText>();
  ft->mod = st.mod;
  ft->size = st.size;
  const std::string ext = fileExt(fullPath);
  if (ext == ".html" || ext == ".htm") {
    PageText page = htmlToText(*data);
    ft->title = std::move(page.title);
    ft->text = std::move(page.text);
  } else {
    ft->text = std::move(*data);
  }
  if (ft->title.empty())
    ft->title = fileTitle(fullPath, ft->text);
  ft->lower = lowerUnicode(ft->text);
  ft->lowerTitleName = lowerUnicode(ft->title + " " + fsx::baseName(fullPath));
  std::lock_guard lock(cache.mu);
  cache.m[fullPath] = ft;
  return ft;
}

std::string fileTitle(std::string_view fullPath, std::string_view text) {
  if (toLower(fullPath).ends_with(".md")) {
    std::string_view rest = text;
    for (int piece = 0; piece < 40; piece++) {
      size_t nl = piece == 39 ? std::string_view::npos : rest.find('\n');
      std::string_view line = trimUnicode(rest.substr(0, nl));
      std::string_view t;
      if (line.starts_with("# ")) {
        t = trimUnicode(line.substr(2));
      } else if (line.starts_with("title:")) {
        t = trimUnicode(line.substr(6));
        while (!t.empty() && (t.front() == '"' || t.front() == '\''))
          t.remove_prefix(1);
        while (!t.empty() && (t.back() == '"' || t.back() == '\''))
          t.remove_suffix(1);
      }
      if (!t.empty())
        return std::string(t);
      if (nl == std::string_view::npos)
        break;
      rest.remove_prefix(nl + 1);
    }
  }
  return baseWithoutExt(fsx::baseName(fullPath));
}

std::string snippetAround(std::string_view text, const std::vector<std::string>& terms,
                          size_t width) {
  std::vector<std::string> stems;
  for (const auto& t : terms)
    stems.push_back(stemOf(t));
  return snippetAt(text, lowerUnicode(text), stems, width);
}

std::string snippetAt(std::string_view text, std::string_view lower,
                      const std::vector<std::string>& stems, size_t width) {
  size_t anchor = std::string::npos;
  for (const auto& stem : stems) {
    if (!stem.empty())
      anchor = std::min(anchor, lower.find(stem));
  }
  if (anchor == std::string::npos)
    anchor = 0;
  // Offsets of the lower-cased copy apply to the text itself; lower-casing
  // rarely changes a length, and the boundary steps below keep it valid.
  size_t start = std::min(anchor > width / 3 ? anchor - width / 3 : 0, text.size());
  size_t end = std::min(start + width, text.size());
  while (start > 0 && isContinuation(text[start]))
    start--;
  while (end < text.size() && isContinuation(text[end]))
    end++;
  std::string out;
  if (start > 0)
    out = "...";
  bool first = true;
  for (auto f : splitFields(text.substr(start, end - start))) {
    if (!first)
      out += ' ';
    out.append(f);
    first = false;
  }
  if (end < text.size())
    out += "...";
  return out;
}

std::vector<SearchResult> fileSearch(Kit& kit, const std::vector<std::string>& terms, int limit) {
  std::vector<SearchResult> hits;
  if (!kit.naut)
    return hits;
  std::vector<std::string> stems;
  for (const auto& t : terms)
    stems.push_back(stemOf(t));

  Folders folders;
  std::vector<Found> found;
  for (const char* folder : kWalked)
    walk(kit.root, folder, folders, found);
  std::vector<Scored> scored(found.size());
  forEachChunk(found.size(), [&](size_t begin, size_t end) {
    scoreChunk(kit, found, begin, end, stems, scored);
  });

  std::vector<size_t> hitAt;  // positions in found of the hits, in walk order
  std::vector<double> scores;
  for (size_t i = 0; i < scored.size(); i++) {
    if (scored[i].score == 0)
      continue;
    hitAt.push_back(i);
    scores.push_back(scored[i].score);
  }
  // Only the best limit can be shown in a merged list of limit hits; they
  // alone are made, with snippets, in walk order.
  std::vector<size_t> best =
      bestOfScores(scores, limit > 0 ? static_cast<size_t>(limit) : scores.size());
  std::sort(best.begin(), best.end());
  for (size_t i : best)
    hits.push_back(hitOf(found[hitAt[i]], scored[hitAt[i]], stems));
  return hits;
}

}  // namespace stash
