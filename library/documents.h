#pragma once
// The owner's own documents under library/ and local/ of the kit root: text
// files searched by content, other documents by name, each file read back as
// an article (book "files") or served raw under /files/. Nothing outside those
// two folders is ever read or served, symbolic links included.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/http.h"
#include "core/kit.h"
#include "library/article.h"
#include "library/zim_client.h"

namespace stash {

// Files over this size are not searched.
inline constexpr int64_t kMaxSearchedFile = 8 * 1024 * 1024;

// The cached reading of one text file.
struct fileText {
  int64_t mod = 0;   // modification time (nanoseconds since the epoch) when read
  int64_t size = 0;  // size in bytes when read
  std::string title;
  std::string text;  // converted text for HTML files, the contents otherwise
  // text lower-cased, and title + " " + the file's name lower-cased (what a
  // search scores as the title), kept so that a search scores every file
  // without lower-casing it again
  std::string lower;
  std::string lowerTitleName;
};

struct FileStatus {
  int64_t mod = 0;
  int64_t size = 0;
};

// Lower-cased extension of a file name from its last "." on ("" without one).
std::string fileExt(std::string_view name);
bool isTextExt(std::string_view ext);  // .md .markdown .txt .json .html .htm .csv
bool isDocExt(std::string_view ext);   // .pdf .epub .docx .odt .djvu
// The content type the article reader reports for an extension.
std::string articleContentType(std::string_view ext);

// The file's reading from the cache when its modification time and size are
// unchanged, else read afresh (and cached). Null when it cannot be read. The
// cache lock is held only for the look-up and the store.
std::shared_ptr<const fileText> readTextFile(FileTextCache& cache, const std::string& fullPath,
                                             const FileStatus& st);

// A Markdown file's "# " heading or "title:" line within its first 40 lines,
// else the base name without its extension.
std::string fileTitle(std::string_view fullPath, std::string_view text);

// About width bytes of text around the first occurrence of any term's stem,
// white space collapsed, with "..." where text was left out.
std::string snippetAround(std::string_view text, const std::vector<std::string>& terms,
                          size_t width);
// The same with the stems worked out and the text lower-cased already.
std::string snippetAt(std::string_view text, std::string_view lower,
                      const std::vector<std::string>& stems, size_t width);

// Hits among the owner's documents, in walk order, scored by termScore: the
// best limit of them (limit > 0; ties to the earlier), which are all that a
// merged list of limit hits can show, else all of them; each with its
// snippet.
std::vector<SearchResult> fileSearch(Kit& kit, const std::vector<std::string>& terms, int limit);

// The file at path (relative to the root, below library/ or local/) as an
// article. Errors: "only library/ and local/ files can be read", the unsafe
// path refusal, "no such file: <path>", "cannot read <path>".
Result<Article> fileArticle(Kit& kit, std::string_view path, long long maxBytes);

// /files/<path>: the raw file with ranges and modification-time conditions;
// a plain 404 for anything outside library/ and local/, missing or a folder.
void handleFiles(Kit& kit, http::Request& r, http::ResponseWriter& w);

// The real path of fullPath when it is inside the real library/ or local/
// folder of root (the folders themselves may be links); empty otherwise.
std::string confinedPath(const std::string& root, const std::string& fullPath);

}  // namespace stash
