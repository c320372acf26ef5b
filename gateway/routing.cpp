/*
 * Turns a requested model name into a route and classifies the failures of an exchange. resolve
 * loads the settings and settles on a non-empty name, resolveName sorts it by form, and localRoute
 * builds the result wherever no cloud provider can be used. A missing key or an offline machine is
 * therefore not an error but a local route, with a note if the client named a cloud model. Only a
 * name of no known form fails.
 */
#include "gateway/routing.h"

#include <memory>

#include "children/child.h"
#include "core/base/strf.h"
#include "core/manifest.h"
#include "core/online.h"
#include "core/settings.h"

namespace stash::gateway {

namespace {

std::string trimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  return url;
}

gwError unknownModel(std::string_view name) {
  return gwError{400, "invalid_request_error",
                 "unknown model " + quote(name) +
                     ": use local, local:<id>, auto, anthropic/<model>, openrouter/<model> or "
                     "tinfoil/<model>"};
}

bool isLocalName(std::string_view name) {
  // The colon is required: "local/x" and "local-ish" are not local names and are refused further
  // down.
  return name == "local" || startsWith(name, "local:");
}

// The decision for a trimmed, non-empty name. cloudAllowed is false for the
// name "auto" names through cloud_model, so a hand-edited setting cannot send
// the resolution round in circles.
std::expected<route, gwError> resolveName(Kit& kit, const Config& cfg, const std::string& name,
                                          bool cloudAllowed) {
  if (name == "auto") {
    const std::string& cloud = cfg.cloudModel;
    // The prefix test is wider than isLocalName, so a cloud_model such as "localish/M" also ends
    // at the local model.
    if (cloudAllowed && !cloud.empty() && cloud != "auto" && !startsWith(cloud, "local")) {
      std::string provider = cloud.substr(0, cloud.find('/'));
      // The key is tested first, so that without one the call to online, which may wait for a
      // probe, is skipped.
      if (!cfg.provider(provider).apiKey.empty() && online(kit)) {
        // The tests above saw the untrimmed value, so " auto " can get this far. It becomes "auto"
        // here, and the call below, with cloudAllowed false, ends in localRoute.
        std::string next = trimSpace(cloud);
        if (next.empty())
          next = "auto";
        return resolveName(kit, cfg, next, false);
      }
    }
    // The local model is an ordinary outcome of "auto", so the note stays empty even when offline.
    return localRoute(kit, name, "");
  }
  if (isLocalName(name))
    return localRoute(kit, name, "");

  std::string provider, model;
  // The first slash splits the name, so "openrouter/a/b" asks for model "a/b". It is looked for
  // before the "claude-" prefix, which makes "claude-x/y" a request to an unknown provider
  // "claude-x".
  if (size_t slash = name.find('/'); slash != std::string::npos) {
    provider = name.substr(0, slash);
    model = name.substr(slash + 1);
  } else if (startsWith(name, "claude-")) {
    provider = "anthropic";
    model = name;
  } else {
    return std::unexpected(unknownModel(name));
  }
  // An empty default URL marks an unknown provider. "local" has a default URL, so it needs its own
  // test to keep "local/x" from passing as a cloud name.
  const std::string base = defaultBaseURL(provider);
  if (base.empty() || provider == "local" || model.empty())
    return std::unexpected(unknownModel(name));

  const ProviderConfig p = cfg.provider(provider);
  if (p.apiKey.empty())
    return localRoute(kit, name, "no " + provider + " API key configured");
  if (!online(kit))
    return localRoute(kit, name, "offline");
  return route{provider, model, name, trimTrailingSlashes(p.baseUrl.empty() ? base : p.baseUrl),
               p.apiKey, ""};
}

}  // namespace

gwError asGwError(const gwFault& f) {
  if (const auto* g = std::get_if<gwError>(&f))
    return *g;
  return gwError{502, "api_error", std::get<Error>(f).message};
}

std::string faultMessage(const gwFault& f) {
  if (const auto* g = std::get_if<gwError>(&f))
    return g->msg;
  return std::get<Error>(f).message;
}

std::expected<route, gwError> resolve(Kit& kit, std::string_view model) {
  const Config cfg = loadConfig(kit);
  std::string name = trimSpace(model);
  if (name.empty())
    name = cfg.defaultModel;
  // Together these defaults ensure that resolveName never gets an empty name.
  if (name.empty())
    name = "auto";
  return resolveName(kit, cfg, name, true);
}

route localRoute(Kit& kit, std::string_view requested, std::string_view fallback) {
  const auto manifest = kitManifestOrEmpty(kit);
  const Manifest& m = *manifest;
  // The id in a "local:<id>" request does not choose the model: "local:other" is still answered by
  // the manifest's chat model, and only the display name keeps "other".
  std::string model = m.chatModel(kit.root).item.id;
  if (model.empty())
    model = "local";
  std::string display(requested);
  if (requested.empty() || requested == "auto" || startsWith(requested, "anthropic/") ||
      startsWith(requested, "openrouter/") || startsWith(requested, "tinfoil/") ||
      startsWith(requested, "claude-")) {
    display = "local:" + model;
  }
  return route{"local", model, display, localBaseURL(kit), "", std::string(fallback)};
}

bool isNetErr(const Error& e) {
  switch (e.kind) {
    case ErrorKind::network:
    case ErrorKind::timeout:
    case ErrorKind::canceled:
      return true;
    default:
      break;
  }
  // Errors of other kinds are judged by their text, lower-cased so that "Connection refused"
  // matches too.
  const std::string text = toLower(e.message);
  return text.find("connection refused") != std::string::npos ||
         text.find("no such host") != std::string::npos;
}

bool isNetErr(const gwFault& f) {
  const auto* e = std::get_if<Error>(&f);
  return e && isNetErr(*e);
}

gwError localUnavailable(Kit& kit) {
  // Holding the shared pointer keeps this child alive during the checks even if kit.llama is
  // replaced meanwhile. An empty bin means there is no executable to wait for.
  std::shared_ptr<child> llama = kit.llama.load();
  // A server that gave up after repeated crashes is not loading: it will
  // never answer until the daemon starts it again.
  if (llama && !llama->bin.empty() && !llama->ready() && !llama->gaveUp()) {
    return gwError{503, "overloaded_error",
                   "the local model is still loading; try again in a moment"};
  }
  return gwError{503, "api_error",
                 "no local model is running (download a chat model with `stashd fetch`, or set a "
                 "cloud provider key)"};
}

std::string localBaseURL(const Kit& kit) {
  if (!kit.localModelURL.empty())
    return trimTrailingSlashes(kit.localModelURL);
  return defaultBaseURL("local");
}

}  // namespace stash::gateway
