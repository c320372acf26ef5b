#pragma once
// Reading one hit back as plain text: an entry of a library book, or one of
// the owner's files (book "files").

#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/http.h"
#include "core/base/json.h"
#include "core/kit.h"

namespace stash {

struct Article {
  std::string title;
  std::string zim;          // the book's id, or "files"
  std::string path;         // as the caller gave it
  std::string url;          // opens the page itself through the daemon
  std::string contentType;  // media type reported for the page
  std::string text;         // plain text; may be empty
  bool truncated = false;   // text was cut to the requested size
  std::string note;         // why there is no text
  static constexpr auto members =
      std::tuple{json::member("title", &Article::title),
                 json::member("zim", &Article::zim),
                 json::member("path", &Article::path),
                 json::member("url", &Article::url),
                 json::member("content_type", &Article::contentType),
                 json::member("text", &Article::text),
                 json::member("truncated", &Article::truncated, json::omitEmpty),
                 json::member("note", &Article::note, json::omitEmpty)};
};

// Article bodies are read up to this many bytes.
inline constexpr size_t kArticleReadLimit = 8 * 1024 * 1024;

// The entry path of book zim as text, cut to maxBytes (no cut when <= 0).
// Errors (all ErrorKind::notFound or badInput): "zim and path are required",
// "bad zim id", "library server not reachable: <cause>", "not found in <zim>:
// <path> (<status line>)", and those of fileArticle for zim "files". A page
// without text gets a note, not an error.
Result<Article> article(Kit& kit, std::stop_token stop, std::string_view zim, std::string_view path,
                        long long maxBytes);

// Cuts text to at most maxBytes without splitting a UTF-8 character and marks
// the article truncated when anything was cut. maxBytes <= 0: no cut.
void cutArticle(Article& a, long long maxBytes);

// /api/article?zim=&path=&max=: 200 with the article, or 404 {"error": ...}.
void handleArticle(Kit& kit, http::Request& r, http::ResponseWriter& w);

}  // namespace stash
