/*
 * Builds a one-message request, runs it through runMessages into a collecting sink and turns what
 * was collected into a completion.
 */
#include "gateway/complete.h"

#include "gateway/exchange.h"
#include "gateway/protocol.h"
#include "gateway/sinks.h"

namespace stash::gateway {

completion complete(Kit& kit, std::stop_token stop, std::string_view model, std::string_view system,
                    std::string_view prompt, int64_t maxTokens,
                    std::function<void(std::string_view)> onDelta) {
  AReq req;
  req.model = std::string(model);
  req.messages.push_back(AMsg{"user", jsonString(prompt)});
  if (!system.empty())
    req.system = jsonString(system);
  req.maxTokens = maxTokens;
  req.temperature = 0.3;
  // Read before onDelta is moved into the sink, as a moved-from function no longer tells whether
  // one was given.
  req.stream = static_cast<bool>(onDelta);
  const std::string body = json::toCompact(req);

  collectSink out;
  out.onDelta = std::move(onDelta);
  completion c;
  if (auto st = runMessages(kit, std::move(stop), body, nullptr, out, req); !st) {
    c.rt = out.rt;
    c.err = asGwError(st.error());
    return c;
  }
  c.rt = out.rt;
  // A streamed answer is plain text already; otherwise the body is a whole message that must be
  // decoded.
  if (req.stream) {
    c.text = std::move(out.text);
    return c;
  }
  if (auto msg = json::read<AResp>(out.body)) {
    for (const auto& b : msg->content) {
      if (b.type == "text")
        c.text += b.text;
    }
  }
  return c;
}

}  // namespace stash::gateway
