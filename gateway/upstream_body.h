#pragma once
// Reading upstream answers for the exchange: error bodies (bounded), whole
// bodies, and JSON objects parsed without trusting the upstream's nesting.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/http.h"
#include "core/base/httpc.h"
#include "core/base/json.h"
#include "core/kit.h"
#include "gateway/route.h"
#include "gateway/routing.h"

namespace stash::gateway {

// Up to kErrorBodyLimit bytes of an error body. A read that fails keeps what
// came before it; with nothing read, the failure's own text stands in.
std::string readErrorBody(httpc::Response& resp);

// The whole body of a 2xx answer. A failed read is 502 "api_error" "bad
// upstream response: <cause>", never a transport error: the upstream was
// reached, so its failure must not send the request to another model.
gwResult<std::string> readWholeBody(httpc::Response& resp);

// Whether no value in text nests deeper than json::kMaxDepth. The JSON
// library recurses when it writes, so deeper documents from outside are
// refused before they are parsed.
bool nestingWithin(std::string_view text);

// text parsed as a JSON object (nlohmann's sorted json or ordered_json), or
// nothing when it is not one or nests too deep.
template <class J>
std::optional<J> parseObject(std::string_view text) {
  if (!nestingWithin(text))
    return std::nullopt;
  J v = J::parse(text, nullptr, false);
  if (!v.is_object())
    return std::nullopt;
  return v;
}

// Compact text of a value; invalid UTF-8 is replaced rather than thrown on.
template <class J>
std::string dumpJSON(const J& v) {
  return v.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace stash::gateway
