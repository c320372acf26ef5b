#pragma once
// Reverse proxies to the two child servers: /kiwix/ to kiwix-serve and /llm/
// to llama-server. The method, headers (less the hop-by-hop ones) and body go
// upstream with the client's address added to X-Forwarded-For and Host kept;
// the request body is passed on as it arrives. The status and headers come
// back first (less any Access-Control-* permission), then every piece of the
// body as it arrives, flushed at once, so event streams pass through live.
// Bodies are not decompressed. An answer cut off upstream is cut off for the
// client too, never ended cleanly. The upstream exchange ends when the client
// goes away.

#include <memory>
#include <string>

#include "core/base/http.h"
#include "core/kit.h"

namespace stash {

namespace httpc {
class Client;
}

struct proxyTarget {
  std::string base;       // "http://127.0.0.1:8724", no trailing "/"
  std::string strip;      // path prefix removed before forwarding ("/llm"), or empty
  std::string downError;  // the {"error"} text of the 503 when upstream cannot be reached
  // Content-Security-Policy of every answer, or empty for none.
  std::string contentPolicy;
};

// The library's pages run their own scripts, but in a sandbox apart from the
// daemon's origin, so none of them can call its API as the interface would.
inline constexpr const char* kLibraryPagePolicy =
    "sandbox allow-scripts allow-forms allow-popups allow-downloads";

// A handler proxying to t through client.
http::Handler reverseProxy(std::shared_ptr<httpc::Client> client, proxyTarget t);

// /kiwix/: the path unchanged (kiwix-serve's URL root is /kiwix).
http::Handler kiwixProxy(Kit& kit);
// /llm/: "/llm" removed, so /llm/v1/models reaches /v1/models.
http::Handler llamaProxy(Kit& kit);

}  // namespace stash
