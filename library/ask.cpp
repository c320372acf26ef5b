/*
 * Takes a question through routing, search, article reads and the model request, then builds the
 * result and keeps cloud answers on disk. The route comes first because it sets both the passage
 * budget and the answer limit. Hits, excerpts, sources and prompt blocks share one index, so a
 * number cited by the model names the same entry in the returned sources. The sources go to the
 * caller before the model is asked, so a failed completion can still follow them.
 */
#include "library/ask.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <ctime>

#include "core/base/fs.h"
#include "core/base/strf.h"
#include "core/base/tasks.h"
#include "core/base/timefmt.h"
#include "core/settings.h"
#include "core/status.h"
#include "gateway/complete.h"
#include "gateway/routing.h"
#include "library/article.h"
#include "library/search.h"
#include "library/terms.h"

namespace stash {

namespace {

// Article reads run side by side, at most this many at once.
constexpr size_t kReaders = 8;

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// The excerpt of each hit: its passages, else its snippet, else its title.
std::vector<std::string> excerpts(Kit& kit, std::stop_token stop,
                                  const std::vector<SearchResult>& hits,
                                  const std::vector<std::string>& terms, long long each) {
  // Sized before the workers start: each index is written by one worker only, so the slots need no
  // lock and the order of the hits is kept.
  std::vector<std::string> out(hits.size());
  std::atomic<size_t> next = 0;
  auto work = [&] {
    // The atomic increment hands out each index once, and a worker stops when it draws one past
    // the end.
    for (size_t i; (i = next++) < hits.size();) {
      const auto& h = hits[i];
      auto a = article(kit, stop, h.zim, h.path, 0);
      if (a && !blank(a->text))
        out[i] = pickPassages(a->text, terms, each);
      else if (!blank(h.snippet))
        out[i] = h.snippet;
      else
        out[i] = h.title;
    }
  };
  // The calling thread reads too, so 20 hits need 7 helpers and a single hit none. The test also
  // keeps 0 - 1 from wrapping round for an empty list.
  runShared(hits.size() > 1 ? std::min(kReaders, hits.size()) - 1 : 0, work);
  return out;
}

// Today in the local zone: "2026-10-28".
std::string localDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

std::expected<AskResult, askError> ask(Kit& kit, std::stop_token stop, std::string_view question,
                                       std::string_view model, int n, const askSourcesFn& onSources,
                                       std::string_view lang, const askDeltaFn& onDelta) {
  const std::string q = trimSpace(question);
  if (q.empty())
    return std::unexpected(askError{502, "question is required"});

  const Config cfg = loadConfig(kit);
  auto rt = gateway::resolve(kit, model);
  if (!rt)
    return std::unexpected(askError{rt.error().status, rt.error().msg});
  const bool local = rt->local();
  const long long budget = local ? kLocalPassageBudget : kCloudPassageBudget;
  const long long maxTokens = local ? kLocalAnswerTokens : kCloudAnswerTokens;

  const auto terms = queryTerms(q);
  long long count = n > 0 ? n : cfg.askSources > 0 ? cfg.askSources : kDefaultAskSources;
  // The setting is stored without a range test: three times it must still
  // be a count.
  count = std::min<long long>(count, INT_MAX / 3);
  auto hits = search(kit, stop, q, static_cast<int>(3 * count));
  if (static_cast<long long>(hits.size()) > count)
    hits.resize(static_cast<size_t>(count));

  // The share depends on the count wanted, not on the hits found: a local route with 4 sources
  // gives 2250 bytes each, even for a single hit. count is at least 1 here, so the division holds.
  const auto texts = excerpts(kit, stop, hits, terms, budget / count);
  std::vector<AskSource> sources;
  std::vector<std::string> blocks;
  for (size_t i = 0; i < hits.size(); i++) {
    const auto& h = hits[i];
    AskSource s{
        static_cast<long long>(i + 1), h.title, h.zim, h.path, h.url, h.kind, h.source, texts[i]};
    blocks.push_back(
        strf("[%lld] %s (%s)\n%s", s.n, s.title.c_str(), s.source.c_str(), s.excerpt.c_str()));
    sources.push_back(std::move(s));
  }
  // A stop during the search or the reads can leave thin results, so it is tested before anyone
  // sees them.
  if (stop.stop_requested())
    return std::unexpected(askError{502, canceledError().message});
  if (onSources)
    onSources(sources);

  // The model name is passed, not rt, and done.rt names the route that answered. After a fallback
  // from cloud to local the token limit is still the cloud one.
  auto done = gateway::complete(kit, stop, model, askSystemPrompt(lang), askUserMessage(blocks, q),
                                maxTokens, onDelta);
  if (done.err)
    return std::unexpected(askError{done.err->status, done.err->msg});

  AskResult r;
  r.question = q;
  r.answer = trimSpace(done.text);
  r.sources = std::move(sources);
  r.model = done.rt.Display;
  r.provider = done.rt.Provider;
  r.fallback = done.rt.Fallback;
  // Tests the provider that answered, so a fallback answer is not kept. A failed save leaves saved
  // empty and the answer still counts.
  if (r.provider != "local") {
    if (auto saved = saveAnswer(kit, r))
      r.saved = *saved;
  }
  return r;
}

Result<std::string> saveAnswer(Kit& kit, const AskResult& r) {
  const std::string dir = kit.root + "/local/answers";
  if (auto st = fsx::mkdirAll(dir); !st)
    return std::unexpected(st.error());
  // The name uses the local day while the date field below is in UTC, so near midnight the two can
  // differ by a day.
  const std::string path = dir + "/" + localDate() + "-" + slugify(r.question) + ".md";
  std::string body =
      strf("---\nquestion: %s\nmodel: %s\ndate: %s\n---\n\n# %s\n\n%s\n\n## Sources\n\n",
           quote(r.question).c_str(), quote(r.model).c_str(),
           formatRFC3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
                         true)
               .c_str(),
           r.question.c_str(), r.answer.c_str());
  for (const auto& s : r.sources)
    body += strf("%lld. %s (%s) %s\n", s.n, s.title.c_str(), s.source.c_str(), s.url.c_str());
  if (auto st = fsx::writeFileAtomic(path, body, 0644); !st)
    return std::unexpected(st.error());
  return relOrEmpty(kit.root, path);
}

}  // namespace stash
