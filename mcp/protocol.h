#pragma once
// MCP's JSON-RPC 2.0 messages and their dispatch: one message (mcpHandle) or
// one body of a message or a batch (mcpProcess). Both keep no state; the
// transports call them from any number of threads at once.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/kit.h"

namespace stash {

// Protocol versions this server speaks, most preferred first.
inline constexpr const char* kMcpVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                               "2024-11-05"};
inline constexpr const char* kMcpServerName = "fern-stashd";
inline constexpr const char* kMcpServerVersion = "0.1.0";
inline constexpr const char* kMcpInstructions =
    "Offline survival library and local model on this kit. Use search_library then "
    "read_article to research; ask for a grounded answer with sources. Cite sources for "
    "medical or plant questions.";

inline constexpr int kRpcParseError = -32700;
inline constexpr int kRpcMethodNotFound = -32601;
inline constexpr int kRpcInvalidParams = -32602;
inline constexpr int kRpcInternalError = -32603;

// An incoming message. A message whose id is absent or null is a
// notification: its work is done, but it gets no response.
struct rpcReq {
  std::string jsonrpc;
  json::Raw id;
  std::string method;
  json::Raw params;
  static constexpr auto members = std::tuple{
      json::member("jsonrpc", &rpcReq::jsonrpc), json::member("id", &rpcReq::id, json::omitEmpty),
      json::member("method", &rpcReq::method),
      json::member("params", &rpcReq::params, json::omitEmpty)};
};

struct rpcErr {
  int code = 0;
  std::string message;
  static constexpr auto members =
      std::tuple{json::member("code", &rpcErr::code), json::member("message", &rpcErr::message)};
};

// An outgoing message; id is always written (null when the request had none).
struct rpcResp {
  std::string jsonrpc = "2.0";
  json::Raw id;
  json::Json result;  // null: absent
  std::optional<rpcErr> error;
  static constexpr auto members =
      std::tuple{json::member("jsonrpc", &rpcResp::jsonrpc), json::member("id", &rpcResp::id),
                 json::member("result", &rpcResp::result, json::omitEmpty),
                 json::member("error", &rpcResp::error, json::omitEmpty)};
};

// Whether a raw id makes its message a notification (absent or null).
bool isNotification(const json::Raw& id);

// An error response for id.
rpcResp rpcError(const json::Raw& id, int code, std::string message);

// The protocol version initialize settles on: the requested one when this
// server speaks it, else the most preferred one.
std::string chooseVersion(std::string_view requested);

// Answers one message. Notifications (and every method under
// "notifications/") still run but give nullopt. Tool failures are results
// with isError, never protocol errors.
std::optional<rpcResp> mcpHandle(Kit& kit, std::stop_token stop, std::string_view jsonrpc,
                                 const json::Raw& id, std::string_view method,
                                 const json::Raw& params);

// Answers one body: a message or a batch (a list of messages, handled in
// order). Gives the compact JSON of the response or of the list of responses,
// or nullopt when there is nothing to answer (a blank body, notifications
// only). A body that does not read as a message or a list of messages gets
// one -32700 "parse error" response with id null.
std::optional<std::string> mcpProcess(Kit& kit, std::stop_token stop, std::string_view body);

// The single message of a body that is one message (not a batch), if it
// reads as one.
std::optional<rpcReq> readSingleMessage(std::string_view body);

}  // namespace stash
