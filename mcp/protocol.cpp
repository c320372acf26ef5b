/*
 * Reads JSON-RPC text, runs the methods it names and gives back the text to send. mcpProcess
 * splits a body into messages and passes each to mcpHandle, which picks the work by method name
 * and drops a notification's answer at the end. The params of tools/call are checked here before
 * callTool runs. An error in one message travels in its own rpcResp, while a body that cannot be
 * read gets a single error for the whole.
 */
#include "mcp/protocol.h"

#include <variant>

#include "core/base/strf.h"
#include "core/manifest.h"
#include "mcp/tools.h"

namespace stash {

namespace {

// The params of tools/call.
struct callParams {
  std::string name;
  json::Node arguments;
  static constexpr auto members = std::tuple{json::member("name", &callParams::name),
                                             json::member("arguments", &callParams::arguments)};
};

struct initParams {
  std::string protocolVersion;
  static constexpr auto members =
      std::tuple{json::member("protocolVersion", &initParams::protocolVersion)};
};

// Turns the value of a Raw into the Node that json::decode is given here, by writing it out and
// parsing it again. Absent params give a default Node.
json::Node paramsNode(const json::Raw& params) {
  if (!params.value)
    return {};
  auto n = json::parse(json::dumpCompact(*params.value));
  return n ? std::move(*n) : json::Node{};
}

json::Json initializeResult(Kit& kit, const json::Raw& params) {
  std::string requested;
  if (params.value) {
    // A failed decode leaves requested empty, so a version sent as a number is answered with the
    // preferred one and not with an error.
    initParams p;
    if (json::decode(paramsNode(params), p))
      requested = p.protocolVersion;
  }
  // A manifest that fails to load changes only the title; initialize still succeeds.
  auto m = loadManifest(kit);
  std::string kitName = m ? m->name : "(no kit.json)";
  json::Json r = json::Json::object();
  r["protocolVersion"] = chooseVersion(requested);
  r["capabilities"] = {{"tools", {{"listChanged", false}}}};
  r["serverInfo"] = {{"name", kMcpServerName},
                     {"title", "Fern kit (" + kitName + ")"},
                     {"version", kMcpServerVersion}};
  r["instructions"] = kMcpInstructions;
  return r;
}

// tools/call: a result, or the protocol error for unusable params.
std::variant<json::Json, rpcErr> toolsCall(Kit& kit, std::stop_token stop,
                                           const json::Raw& params) {
  // The shape is checked before the name, so an unknown tool called with a list as arguments gets
  // "invalid params", not "unknown tool".
  if (!params.value || !params.value->is_object())
    return rpcErr{kRpcInvalidParams, "invalid params"};
  callParams p;
  if (!json::decode(paramsNode(params), p))
    return rpcErr{kRpcInvalidParams, "invalid params"};
  // Absent or null arguments become an empty object, so callTool is handed an object in either
  // case.
  if (p.arguments.isNull())
    p.arguments.type = json::Node::Type::object;
  if (!p.arguments.isObject())
    return rpcErr{kRpcInvalidParams, "invalid params"};
  if (!isTool(p.name))
    return rpcErr{kRpcInvalidParams, "unknown tool: " + p.name};
  return callTool(kit, stop, p.name, p.arguments);
}

}  // namespace

bool isNotification(const json::Raw& id) {
  return !id.value || id.value->is_null();
}

rpcResp rpcError(const json::Raw& id, int code, std::string message) {
  rpcResp r;
  r.id = id;
  r.error = rpcErr{code, std::move(message)};
  return r;
}

// For example, "2025-03-26" comes back unchanged, while "1999-01-01" or an empty string matches no
// entry and gives "2025-11-25".
std::string chooseVersion(std::string_view requested) {
  for (const char* v : kMcpVersions)
    if (requested == v)
      return v;
  return kMcpVersions[0];
}

std::optional<rpcResp> mcpHandle(Kit& kit, std::stop_token stop, std::string_view /*jsonrpc*/,
                                 const json::Raw& id, std::string_view method,
                                 const json::Raw& params) {
  // This comes before the id is looked at, so "notifications/cancelled" with id 7 gets no answer
  // either, not even "method not found".
  if (startsWith(method, "notifications/"))
    return std::nullopt;
  rpcResp resp;
  resp.id = id;
  if (method == "ping") {
    resp.result = json::Json::object();
  } else if (method == "initialize") {
    resp.result = initializeResult(kit, params);
  } else if (method == "tools/list") {
    resp.result = {{"tools", mcpTools()}};
  } else if (method == "tools/call") {
    auto out = toolsCall(kit, stop, params);
    if (auto* e = std::get_if<rpcErr>(&out))
      resp.error = std::move(*e);
    else
      resp.result = std::move(std::get<json::Json>(out));
  } else if (method == "prompts/list") {
    resp.result = {{"prompts", json::Json::array()}};
  } else if (method == "resources/list") {
    resp.result = {{"resources", json::Json::array()}};
  } else {
    resp.error = rpcErr{kRpcMethodNotFound, "method not found: " + std::string(method)};
  }
  // The work above is done for notifications too; only the answer is dropped.
  if (isNotification(id))
    return std::nullopt;
  return resp;
}

std::optional<rpcReq> readSingleMessage(std::string_view body) {
  auto req = json::read<rpcReq>(body);
  if (!req)
    return std::nullopt;
  return std::move(*req);
}

std::optional<std::string> mcpProcess(Kit& kit, std::stop_token stop, std::string_view body) {
  std::string text = trimSpace(body);
  if (text.empty())
    return std::nullopt;
  // The empty Raw is written as a null id, since no id can be taken from a body that did not
  // parse.
  const std::string parseError = json::toCompact(rpcError({}, kRpcParseError, "parse error"));
  auto handle = [&](const rpcReq& m) {
    return mcpHandle(kit, stop, m.jsonrpc, m.id, m.method, m.params);
  };
  if (text.front() == '[') {
    // The list is read as a whole before its first message runs. In [1,{"id":1,"method":"ping"}]
    // the bad element turns the body into one parse error, and the ping is not run.
    auto batch = json::read<std::vector<rpcReq>>(text);
    if (!batch)
      return parseError;
    json::Json out = json::Json::array();
    for (const auto& m : *batch) {
      if (auto r = handle(m))
        out.push_back(json::encode(*r));
    }
    // Both [] and a batch of notifications end here, so the client is not sent an empty list.
    if (out.empty())
      return std::nullopt;
    return json::dumpCompact(out);
  }
  auto m = readSingleMessage(text);
  if (!m)
    return parseError;
  auto r = handle(*m);
  if (!r)
    return std::nullopt;
  return json::toCompact(*r);
}

}  // namespace stash
