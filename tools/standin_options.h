#pragma once
// The stand-in model server's command line: the flags the daemon starts
// llama-server with, plus a few of its own that let tests shape its behaviour.

#include <string>
#include <vector>

#include "core/base/error.h"

namespace stash::standin {

struct Options {
  std::string model;  // -m FILE: must exist and be readable
  std::string host = "127.0.0.1";
  int port = 8080;
  long long ctxSize = 0;  // words a prompt may hold; 0: no limit
  std::string alias;      // the model id it answers as; the model path when empty
  std::string device;     // "none" runs on the CPU only
  bool jinja = false;
  long long loadMs = 0;   // time spent "loading" before /health answers 200
  long long tokenMs = 0;  // pause between streamed chunks
  bool failUnlessCpu = false;
  // Flags that were not understood; real servers take many more.
  std::vector<std::string> ignored;

  bool cpuOnly() const { return device == "none"; }
};

// Reads the arguments after the program name. Both "--flag value" and
// "--flag=value" work. An unknown flag is skipped together with the value that
// follows it (when the next argument is no flag) and noted in ignored. Errors
// (ErrorKind::badInput): a missing or malformed value, a stray argument, no -m.
Result<Options> parseOptions(const std::vector<std::string>& args);

}  // namespace stash::standin
