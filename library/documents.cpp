#include "library/documents.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/base/fs.h"
#include "core/base/strf.h"
#include "library/html_text.h"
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

// One file met by the walk.
struct WalkEntry {
  const std::string& rel;   // path below the root, "/" separated
  const std::string& full;  // root + "/" + rel
  const std::string& name;
  bool viaLink;
  int dirFd;  // the open folder holding it, for fstatat by name
};

// Calls onFile for every file below root/rel, in lexical order, depth first.
// Folders whose names begin with "." are skipped, and links to folders are
// not followed.
template <class F>
void walk(const std::string& root, const std::string& rel, F& onFile) {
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
  for (auto& e : entries) {
    const std::string childRel = rel + "/" + e.name;
    unsigned char type = e.type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) {
      if (e.name[0] != '.')
        walk(root, childRel, onFile);
    } else if (type == DT_LNK || type == DT_REG) {
      const std::string full = root + "/" + childRel;
      onFile(WalkEntry{childRel, full, e.name, type == DT_LNK, fd});
    }
  }
  ::closedir(d);
}

}  // namespace

std::string fileExt(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : toLower(name.substr(dot));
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
    std::lock_guard lock(cache.mu);
    auto it = cache.m.find(fullPath);
    if (it != cache.m.end() && it->second->mod == st.mod && it->second->size == st.size)
      return it->second;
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
  FileTextCache& cache = kit.naut->texts;
  std::vector<std::string> stems;
  for (const auto& t : terms)
    stems.push_back(stemOf(t));
  std::vector<std::shared_ptr<const fileText>> texts;  // beside hits: the text of a text hit

  auto onFile = [&](const WalkEntry& e) {
    const std::string ext = fileExt(e.name);
    const bool text = isTextExt(ext);
    if (!text && !isDocExt(ext))
      return;
    if (e.viaLink && confinedPath(kit.root, e.full).empty())
      return;
    SearchResult r;
    if (text) {
      struct stat st;
      if (::fstatat(e.dirFd, e.name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode) ||
          st.st_size > kMaxSearchedFile)
        return;
      auto ft = readTextFile(cache, e.full, FileStatus{modNanos(st), st.st_size});
      if (!ft)
        return;
      TermScore s = scoreStems(stems, lowerUnicode(ft->title + " " + e.name), ft->lower);
      if (s.score == 0)
        return;
      r.title = ft->title;
      texts.push_back(ft);
      r.kind = e.rel.starts_with("local/answers/") ? "answer" : "file";
      r.score = s.score;
    } else {
      std::string title = baseWithoutExt(e.name);
      TermScore s = scoreStems(stems, lowerUnicode(title), lowerUnicode(e.rel));
      if (s.score == 0)
        return;
      r.title = std::move(title);
      r.snippet = toUpperAscii(ext.substr(1)) + " document";
      texts.push_back(nullptr);
      r.kind = "document";
      r.score = s.score;
    }
    r.zim = "files";
    r.path = e.rel;
    r.url = "/files/" + escapePath(e.rel);
    r.source = fsx::dirName(e.rel);
    hits.push_back(std::move(r));
  };
  for (const char* folder : kWalked)
    walk(kit.root, folder, onFile);

  // Snippets only for the hits that can be shown: the best limit of them, in
  // the order the merge ranks them (score, then walk order).
  std::vector<size_t> order(hits.size());
  for (size_t i = 0; i < order.size(); i++)
    order[i] = i;
  if (limit > 0 && order.size() > static_cast<size_t>(limit)) {
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return hits[a].score > hits[b].score; });
    order.resize(static_cast<size_t>(limit));
  }
  for (size_t i : order) {
    if (texts[i])
      hits[i].snippet = snippetAt(texts[i]->text, texts[i]->lower, stems, 240);
  }
  return hits;
}

}  // namespace stash
