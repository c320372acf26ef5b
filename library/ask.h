#pragma once
// Ask: a free-text question answered by a chat model from numbered passages
// of the kit's own library. The library is searched for three times the
// sources wanted, the best hits are read and cut to the passages that bear on
// the question, and the model (through the gateway's one-shot completion)
// answers citing them. Cloud answers are kept as Markdown under
// local/answers/, where the search finds them again.

#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/http.h"
#include "core/base/json.h"
#include "core/kit.h"

namespace stash {

struct AskSource {
  long long n = 0;  // the number in the prompt, from 1
  std::string title, zim, path, url, kind, source;
  std::string excerpt;  // the passage given to the model
  static constexpr auto members =
      std::tuple{json::member("n", &AskSource::n),
                 json::member("title", &AskSource::title),
                 json::member("zim", &AskSource::zim),
                 json::member("path", &AskSource::path),
                 json::member("url", &AskSource::url),
                 json::member("kind", &AskSource::kind),
                 json::member("source", &AskSource::source),
                 json::member("excerpt", &AskSource::excerpt, json::omitEmpty)};
};

struct AskResult {
  std::string question;  // trimmed
  std::string answer;    // trimmed
  std::vector<AskSource> sources;
  std::string model;     // display name of the route that answered
  std::string provider;  // "local", "anthropic", ...
  std::string fallback;  // why the local model answered instead
  std::string saved;     // the saved answer file, relative to the kit root
  static constexpr auto members =
      std::tuple{json::member("question", &AskResult::question),
                 json::member("answer", &AskResult::answer),
                 json::member("sources", &AskResult::sources, json::alwaysArray),
                 json::member("model", &AskResult::model),
                 json::member("provider", &AskResult::provider),
                 json::member("fallback", &AskResult::fallback, json::omitEmpty),
                 json::member("saved", &AskResult::saved, json::omitEmpty)};
};

// Why ask failed, with the HTTP status a plain answer carries: the gateway's
// own status for routing and upstream failures, 502 otherwise.
struct askError {
  int status = 502;
  std::string message;
};

// Passage budgets (bytes of excerpts in all) and answer limits (tokens).
inline constexpr long long kLocalPassageBudget = 9000;
inline constexpr long long kCloudPassageBudget = 30000;
inline constexpr long long kLocalAnswerTokens = 1024;
inline constexpr long long kCloudAnswerTokens = 2048;
inline constexpr int kDefaultAskSources = 4;
inline constexpr size_t kAskBodyLimit = 1 << 20;

using askSourcesFn = std::function<void(const std::vector<AskSource>&)>;
using askDeltaFn = std::function<void(std::string_view)>;

// Answers question with model (empty: the kit's setting) from n sources (0:
// the settings' ask_sources, else 4). onSources, when set, gets the sources
// once before the model is asked; onDelta, when set, makes the completion a
// streamed one and gets each piece of answer text in order. Fails with
// "question is required", the routing error, or the completion's error.
// stop ends the searches, the article reads and the model request.
std::expected<AskResult, askError> ask(Kit& kit, std::stop_token stop, std::string_view question,
                                       std::string_view model, int n, const askSourcesFn& onSources,
                                       std::string_view lang, const askDeltaFn& onDelta);

// The lines of text that bear most on terms, with their neighbours, within
// budget bytes; "..." lines mark the gaps. The whole trimmed text when it fits.
std::string pickPassages(std::string_view text, const std::vector<std::string>& terms,
                         long long budget);

// A file-name-safe form of text: lower case a-z and 0-9 runs joined by "-",
// at most 60 bytes; "answer" when nothing is left.
std::string slugify(std::string_view text);

// The system prompt, with the language line for a non-English lang.
std::string askSystemPrompt(std::string_view lang);
// The user message: the numbered source blocks and the question.
std::string askUserMessage(const std::vector<std::string>& blocks, std::string_view question);

// Writes the answer to local/answers/<local date>-<slug>.md (replacing one of
// that name) and returns its path relative to the kit root.
Result<std::string> saveAnswer(Kit& kit, const AskResult& r);

// POST /api/ask {question, model, n, lang, stream}: the AskResult as JSON, or
// an event stream (sources, delta..., done | error) when stream is true or
// Accept asks for text/event-stream.
void handleAsk(Kit& kit, http::Request& r, http::ResponseWriter& w);

}  // namespace stash
