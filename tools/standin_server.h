#pragma once
// The stand-in model server's routes: /health, /v1/models and
// /v1/chat/completions (whole and streamed), in the shapes llama-server uses.

#include <chrono>
#include <string>

#include "core/base/http.h"

namespace stash::standin {

struct ServeConfig {
  std::string model;      // the id it answers as
  long long ctxSize = 0;  // prompt words allowed; 0: no limit
  // Until then every route but /v1/models answers 503 "Loading model".
  std::chrono::steady_clock::time_point readyAt;
  std::chrono::milliseconds tokenDelay{0};  // between streamed chunks
};

// The route table. Errors are {"error":{"code","message","type"}}: 400 for a
// bad request, 503 while loading, 404 for other paths.
http::Handler makeHandler(ServeConfig cfg);

}  // namespace stash::standin
