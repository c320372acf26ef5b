#pragma once
// Model routing: a requested model name ("auto", "local", "local:<id>",
// "<provider>/<model>", "claude-...") becomes a route, decided afresh for
// every request from the settings, the manifest and the cached online state.
// Also the gateway's one error type and the failures that travel with it.

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/error.h"
#include "core/kit.h"
#include "gateway/route.h"

namespace stash::gateway {

// The gateway's own error: the HTTP status to answer with, the error type
// written into error bodies ("invalid_request_error", "api_error",
// "overloaded_error" or "upstream_error") and the message, which is msg alone.
struct gwError {
  int status = 502;
  std::string typ = "api_error";
  std::string msg;
};

// What the exchange fails with: a gwError, or an error from below (a
// transport failure, a broken upstream stream) passed up as it is.
using gwFault = std::variant<gwError, Error>;
template <class T>
using gwResult = std::expected<T, gwFault>;
using gwStatus = gwResult<void>;

inline std::unexpected<gwFault> failGw(int status, std::string typ, std::string msg) {
  return std::unexpected(gwFault(gwError{status, std::move(typ), std::move(msg)}));
}

// The fault as a gwError: any other error is status 502, "api_error", with
// the error's own text.
gwError asGwError(const gwFault& f);
// The fault's message.
std::string faultMessage(const gwFault& f);

// The route for a requested model name. Reads the settings (under the
// settings lock) and, only for a cloud provider with a key, the online state
// (which may wait for one bounded probe). Fails only with a 400
// "invalid_request_error" for a name that fits no form.
std::expected<route, gwError> resolve(Kit& kit, std::string_view model);

// The route to the kit's own model server for a name as the client sent it,
// carrying the fallback note. The model is the manifest's chat model id, or
// "local" when the manifest is unreadable or has none.
route localRoute(Kit& kit, std::string_view requested, std::string_view fallback);

// Whether a failure is one of the exchange itself (connect, name resolution,
// TLS, time-out, cancellation, a malformed upstream request) that justifies
// answering from the local model. Upstream statuses, unreadable bodies and
// gwErrors are not.
bool isNetErr(const Error& e);
bool isNetErr(const gwFault& f);

// The error for a local model server that cannot answer: 503
// "overloaded_error" while the server found on the drive is still loading
// (started, not yet ready, not given up), else 503 "api_error" saying none
// runs. Reads the supervisor's state under its lock.
gwError localUnavailable(Kit& kit);

// The local model server's base URL: the provider default of "local" unless
// the kit names another (Kit::localModelURL), without trailing slashes.
std::string localBaseURL(const Kit& kit);

}  // namespace stash::gateway
