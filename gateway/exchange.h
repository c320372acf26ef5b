#pragma once
// The gateway exchange: one client request sent upstream in the protocol the
// route's provider speaks (translated when the two differ) and the answer
// written to a sink in the client's protocol, whole or streamed. A cloud
// provider that cannot be reached before anything was written marks the
// daemon offline and the local model answers instead, once.
//
// The stop token is the client request's (or the caller's): when it fires the
// upstream request is cancelled. Sinks are private to one exchange. Only the
// settings lock, the online lock and the model supervisor's lock are taken,
// never while the network is waited on (beyond the online probe).

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/http.h"
#include "core/base/httpc.h"
#include "core/kit.h"
#include "gateway/protocol.h"
#include "gateway/routing.h"
#include "gateway/sink.h"

namespace stash::gateway {

class httpSink;

// The most of an upstream error body that is read.
inline constexpr size_t kErrorBodyLimit = 1 << 20;

// One upstream request on the route: POST of body to path below the base
// URL (by default the provider's: "/v1/messages" for Anthropic, else
// "/chat/completions") with the provider's headers. Client headers (may be
// null) are consulted only for "anthropic-version" and "anthropic-beta".
// Returns the response once its head has arrived, or the transport error (a
// malformed URL counts as one).
Result<std::unique_ptr<httpc::Response>> upstream(Kit& kit, std::stop_token stop, std::string body,
                                                  const http::Headers* client, const route& rt,
                                                  std::string_view path = {});

// How the body of an upstream answer outside 2xx becomes the error's
// message: the whole body trimmed (what Messages clients of Anthropic are
// shown), or upstreamMessage of it.
enum class errorText { body, message };

// Every exchange opens its upstream here: upstream(), then the answer when
// it is 2xx. Otherwise the fault to report: on the local route the local
// model's "unavailable" one when its server cannot be reached or answers
// 503; on a cloud route the transport error unchanged (so the caller may
// fall back); a status outside 2xx as that status, type "upstream_error" for
// Anthropic and "api_error" for the chat providers, with the message text
// asks for.
gwResult<std::unique_ptr<httpc::Response>> openUpstream(Kit& kit, std::stop_token stop,
                                                        std::string body,
                                                        const http::Headers* client,
                                                        const route& rt, errorText text,
                                                        std::string_view path = {});

// A Messages body for an Anthropic upstream: the client's body with the
// route's model, keys sorted and every other member as sent; the decoded
// request written out when the body is no object.
std::string passthroughBody(std::string_view body, const AReq& req, const route& rt);

// The best message in an upstream error body: error.message when error is
// an object with a text message, error when it is a text, else the whole body
// trimmed.
std::string upstreamMessage(std::string_view body);

// A Messages exchange: resolve req.model, run it, and fall back to the local
// model once when a cloud provider is unreachable before Begin (not when the
// client has gone). body is the raw client body (req decoded from it). A
// whole answer is read and decoded before Begin, so a broken one is an error
// status, never an empty 200.
gwStatus runMessages(Kit& kit, std::stop_token stop, std::string_view body,
                     const http::Headers* client, sink& out, const AReq& req);
// One Messages exchange on one route.
gwStatus runMessagesOn(Kit& kit, std::stop_token stop, std::string_view body,
                       const http::Headers* client, sink& out, const AReq& req, const route& rt);

// A chat exchange on the raw client body, with the same single fallback.
gwStatus runChat(Kit& kit, std::stop_token stop, std::string_view body, const http::Headers* client,
                 sink& out);
// One chat exchange on one route. A stream that ends cleanly is closed with
// the data-only event "[DONE]"; one that fails is left for gwFail to close.
gwStatus runChatOn(Kit& kit, std::stop_token stop, std::string_view body, bool stream,
                   bool includeUsage, const http::Headers* client, const route& rt, sink& out);

// The error body of a protocol, keys sorted: the OpenAI form
// {"error": {"message", "type"}}, the Anthropic form with "type": "error"
// beside it.
std::string errorBody(const gwError& e, bool anthropic);

// Writes an exchange's failure to the client: the error body with its status
// when nothing was begun; after a stream began, one more event (Anthropic: an
// "error" event; OpenAI: a data-only event and then "[DONE]"); after a whole
// answer began, nothing. Any error that is not a gwError is 502 "api_error".
void gwFail(http::ResponseWriter& w, const httpSink& s, const gwFault& err, bool anthropic);

}  // namespace stash::gateway
