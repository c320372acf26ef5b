#pragma once
// MCP over standard input and output (`stashd mcp`): one JSON-RPC body per
// line in, one answer per line out. Standard output carries nothing but
// protocol lines; log lines go to standard error.

#include <chrono>
#include <stop_token>

#include "core/base/error.h"
#include "core/kit.h"

namespace stash {

// Longest accepted input line; a longer one ends the transport with an error.
inline constexpr size_t kMcpLineLimit = 16 * 1024 * 1024;
// Line tasks running at once in local mode; the reader waits for a free one.
inline constexpr int kMcpLineTasks = 64;
inline constexpr std::chrono::milliseconds kMcpProbeTimeout{1500};
// Local mode: how long after starting the library and model servers the
// tool calls that need them wait for them to answer.
inline constexpr std::chrono::seconds kMcpChildrenWait{10};

// Serves lines from the in descriptor until it ends or stop fires. When a
// daemon answers /api/status on 127.0.0.1:kit.port within 1.5 s, every line
// is posted to its /mcp in input order (bridge mode); otherwise the lines are
// answered here, concurrently (local mode), after starting the library and
// model servers when kit.offlineChildren is set (stopped again at the end).
// Until those servers answer, for at most kMcpChildrenWait from their start,
// the tool calls that read the library or ask the model wait for them.
// Every answer line is written whole under one lock. Returns success at the
// end of the input or on stop, after every line task has finished; an error
// for a line over kMcpLineLimit or a failed read.
Status serveMCPStdio(Kit& kit, std::stop_token stop, int in, int out);

}  // namespace stash
