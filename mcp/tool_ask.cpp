/*
 * Calls ask once and flattens its result into one text: the answer, its sources, then the model
 * and provider used.
 */
#include "mcp/tool_ask.h"

#include "core/base/strf.h"
#include "library/ask.h"
#include "mcp/tools.h"

namespace stash {

json::Json askTool(Kit& kit, std::stop_token stop, const json::Node& args) {
  auto res = ask(kit, stop, textArg(args, "question"), textArg(args, "model"),
                 intArg(args, "sources").value_or(0), nullptr, textArg(args, "lang"), nullptr);
  if (!res)
    return toolText(res.error().message, true);
  // Source numbers are taken from ask and not recounted here, so gaps or reordering in its list
  // would show unchanged.
  std::string text = res->answer + "\n\nSources:\n";
  for (const auto& s : res->sources)
    text += strf("[%lld] %s (%s) zim=%s path=%s\n", s.n, s.title.c_str(), s.source.c_str(),
                 s.zim.c_str(), s.path.c_str());
  text += strf("\nModel: %s (%s)", res->model.c_str(), res->provider.c_str());
  if (!res->fallback.empty())
    text += "; fallback: " + res->fallback;
  return toolText(text);
}

}  // namespace stash
