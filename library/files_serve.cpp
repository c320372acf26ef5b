// The owner's files read back as articles and served raw under /files/.

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "core/base/fs.h"
#include "core/base/strf.h"
#include "core/safe_join.h"
#include "core/server.h"
#include "library/documents.h"

namespace stash {

namespace {

// realpath follows symbolic links and needs the target to exist; a missing or unreadable path
// gives an empty string, which callers treat as a refusal.
std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

bool inFolders(std::string_view rel) {
  return rel.starts_with("library/") || rel.starts_with("local/");
}

}  // namespace

// Resolves both the file and the two folders before comparing, so a root that is itself reached
// through a link still matches. Returns the resolved path, or an empty string when the file is
// missing or lies outside both folders.
std::string confinedPath(const std::string& root, const std::string& fullPath) {
  const std::string real = realPath(fullPath);
  if (real.empty())
    return {};
  for (const char* folder : {"library", "local"}) {
    const std::string top = realPath(root + "/" + folder);
    // A folder that does not exist is skipped, so the other one can still match.
    if (top.empty())
      continue;
    if (isWithin(top, real))
      return real;
  }
  return {};
}

Result<Article> fileArticle(Kit& kit, std::string_view path, long long maxBytes) {
  if (path.starts_with("/"))
    path.remove_prefix(1);
  const std::string rel(path);
  const std::string onlyThese = "only library/ and local/ files can be read";
  if (!inFolders(rel))
    return fail(ErrorKind::badInput, onlyThese);
  auto joined = safeJoin(kit.root, rel);
  if (!joined)
    return std::unexpected(joined.error());
  // The prefix must still hold once "library/../x" is resolved, and links
  // must not lead out of the two folders.
  const std::string cleaned = cleanFilePath(rel);
  // The added "/" lets a path that cleans to just "library" pass here; the directory test below
  // then answers "no such file". "library/../x" cleans to "x" and is refused.
  if (!inFolders(cleaned + "/"))
    return fail(ErrorKind::badInput, onlyThese);
  struct stat st;
  if (::stat(joined->c_str(), &st) != 0 || S_ISDIR(st.st_mode))
    return fail(ErrorKind::notFound, "no such file: " + rel);
  const std::string real = confinedPath(kit.root, *joined);
  if (real.empty())
    return fail(ErrorKind::badInput, onlyThese);

  Article a;
  a.zim = "files";
  a.path = rel;
  a.url = "/files/" + escapePath(rel);
  const std::string ext = fileExt(rel);
  a.contentType = articleContentType(ext);
  if (isTextExt(ext)) {
    std::shared_ptr<const fileText> ft;
    // Without kit.naut there is no text store to read through, so ft stays null and the call fails
    // below.
    if (kit.naut) {
      // The modification time is passed in nanoseconds, widened to 64 bits before the
      // multiplication so that it cannot overflow a narrower time_t.
      ft = readTextFile(
          kit.naut->texts, *joined,
          FileStatus{static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                     st.st_size});
    }
    if (!ft)
      return fail(ErrorKind::other, "cannot read " + rel);
    a.title = ft->title;
    a.text = ft->text;
  } else {
    std::string name = fsx::baseName(rel);
    // "manual.pdf" gives the title "manual"; a name that does not end in exactly ext is kept
    // whole.
    if (!ext.empty() && name.ends_with(ext))
      name.resize(name.size() - ext.size());
    a.title = std::move(name);
    a.note =
        "binary document; text extraction is not available in this version, open the url to "
        "read it";
  }
  cutArticle(a, maxBytes);
  return a;
}

// Each refusal here gives the same 404, so the reply does not tell a forbidden path from a missing
// file.
void handleFiles(Kit& kit, http::Request& r, http::ResponseWriter& w) {
  ownerContentHeaders(w);
  std::string_view rest(r.path);
  if (!rest.starts_with("/files/")) {
    http::notFound(w);
    return;
  }
  rest.remove_prefix(7);
  const std::string rel(rest);
  if (!inFolders(rel) || !inFolders(cleanFilePath(rel) + "/")) {
    http::notFound(w);
    return;
  }
  auto joined = safeJoin(kit.root, rel);
  struct stat st;
  // The order matters: joined is dereferenced only after it is known to hold a path. Directories
  // and special files are refused too.
  if (!joined || ::stat(joined->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    http::notFound(w);
    return;
  }
  const std::string real = confinedPath(kit.root, *joined);
  if (real.empty()) {
    http::notFound(w);
    return;
  }
  const std::string ext = fileExt(rel);
  if (ext == ".md" || ext == ".markdown" || ext == ".json" || ext == ".txt" || ext == ".csv")
    w.headers().set("Content-Type", "text/plain; charset=utf-8");
  // Serves the resolved path that confinedPath approved, not the joined one.
  http::serveFile(w, r, real);
}

}  // namespace stash
