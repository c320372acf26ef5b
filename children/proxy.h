#pragma once
// Reverse proxies to the two child servers: /kiwix/ to kiwix-serve and /llm/
// to llama-server. The method, headers (less the hop-by-hop ones) and body go
// upstream with the client's address added to X-Forwarded-For and Host kept;
// the status and headers come back first, then every piece of the body as
// it arrives, flushed at once, so event streams pass through live. Bodies are
// not decompressed. The upstream exchange ends when the client goes away.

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
};

// A handler proxying to t through client.
http::Handler reverseProxy(std::shared_ptr<httpc::Client> client, proxyTarget t);

// /kiwix/: the path unchanged (kiwix-serve's URL root is /kiwix).
http::Handler kiwixProxy(Kit& kit);
// /llm/: "/llm" removed, so /llm/v1/models reaches /v1/models.
http::Handler llamaProxy(Kit& kit);

}  // namespace stash
