/*
 * Parses the daemon's arguments into a CommandLine and works out which folder is the kit root.
 * parseCommandLine walks the arguments once, left to right, and reports a bad flag through error
 * and exitStatus instead of exiting, so a caller must look at exitStatus before acting on the
 * flags. findRoot asks the system for the working directory and executable path, then leaves the
 * choice to findRootFrom.
 */
#include "core/cli.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>

#include "core/base/fs.h"
#include "core/base/strf.h"
#include "core/manifest.h"

namespace stash {

std::string usageText() {
  return strf("stashd %s - Fern kit daemon\n", kVersion) +
         "\n"
         "usage: stashd [command] [flags]\n"
         "\n"
         "commands:\n"
         "  serve    (default) run the web UI, API, gateway and MCP on 127.0.0.1:8723\n"
         "  fetch    download missing kit items (resumable), then exit\n"
         "  status   print kit status as JSON\n"
         "  sync     pull the hosted kit.json (by kit_id), fetch additions, trash removals\n"
         "  mcp      speak MCP over stdio (for Claude Desktop / Claude Code)\n"
         "  version  print version\n"
         "\n"
         "flags:\n"
         "  --root DIR        kit root (default: directory holding kit.json; cwd, then the "
         "binary's ../..)\n"
         "  --port N          serve port (default 8723)\n"
         "  --lan             bind 0.0.0.0 so other devices on the network can connect\n"
         "  --no-children     do not start kiwix-serve / llama-server\n"
         "  --all-platforms   fetch: download runtime items for every platform in the manifest\n"
         "  --open            serve: open the browser once listening\n";
}

void usage() {
  std::fputs(usageText().c_str(), stderr);
}

namespace {

// Accepts just these spellings; "yes" or an empty value fails and leaves out as it was.
bool parseBool(std::string_view v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  size_t i = 0;
  // An empty first argument is not taken as a command: the default stays, and the loop below stops
  // on it at once.
  if (!args.empty() && !args[0].empty() && args[0][0] != '-') {
    cl.command = args[0];
    i = 1;
  }
  // Returns a copy of cl, so flags read before the bad one stay in the result along with status 2.
  auto bad = [&](std::string msg) {
    cl.error = std::move(msg);
    cl.exitStatus = 2;
    return cl;
  };
  for (; i < args.size(); i++) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-')
      break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (a.size() == dashes) {
      if (dashes == 2)
        i++;  // "--" ends the flags
      break;
    }
    std::string_view body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return bad(strf("bad flag syntax: %s", args[i].c_str()));
    // Splits at the first "=", so "--root=a=b" gives the value "a=b". Without one, find yields
    // npos and substr takes the whole body.
    std::string name(body.substr(0, body.find('=')));
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string_view::npos)
      value = std::string(body.substr(eq + 1));

    if (name == "h" || name == "help") {
      cl.exitStatus = 0;
      return cl;
    }
    bool* boolFlag = nullptr;
    if (name == "lan")
      boolFlag = &cl.flags.lan;
    if (name == "no-children")
      boolFlag = &cl.flags.noChildren;
    if (name == "all-platforms")
      boolFlag = &cl.flags.allPlatforms;
    if (name == "open")
      boolFlag = &cl.flags.open;
    if (boolFlag) {
      if (value && !parseBool(*value, *boolFlag))
        return bad(strf("invalid boolean value %s for -%s: parse error", quote(*value).c_str(),
                        name.c_str()));
      // A switch does not take the next argument: in "--lan false" the word false ends parsing and
      // lan stays true.
      if (!value)
        *boolFlag = true;
      continue;
    }
    if (name != "root" && name != "port")
      return bad("flag provided but not defined: -" + name);
    if (!value) {
      if (i + 1 >= args.size())
        return bad("flag needs an argument: -" + name);
      // The next argument becomes the value even when it starts with a dash, so "--root --lan"
      // sets root to "--lan".
      value = args[++i];
    }
    if (name == "root") {
      cl.flags.root = *value;
    } else {
      long long p = 0;
      // The range test comes before the cast, so a number too large for int is reported instead of
      // being cut down.
      if (!parseInt(*value, p) || p < INT_MIN || p > INT_MAX)
        return bad(strf("invalid value %s for flag -port: parse error", quote(*value).c_str()));
      cl.flags.port = static_cast<int>(p);
    }
  }
  return cl;
}

std::string findRootFrom(const std::string& flag, const std::string& cwd, const std::string& exe) {
  if (!flag.empty()) {
    if (flag.front() == '/')
      return fsx::absolutePath(flag);
    return fsx::absolutePath(cwd + "/" + flag);
  }
  if (fsx::exists(cwd + "/kit.json"))
    return cwd;
  if (!exe.empty()) {
    std::error_code ec;
    std::string p = exe;
    if (p.front() != '/') {
      if (startsWith(p, "./"))
        p = p.substr(2);
      p = cwd + "/" + p;
    }
    // canonical follows links, so a link placed elsewhere still leads to the real file's folders.
    // It fails when the path does not exist, and the search then falls back to cwd.
    auto resolved = std::filesystem::canonical(p, ec);
    if (!ec) {
      // The executable's folder, its parent, and that folder's parent:
      // runtime/<platform>/stashd below a kit root yields the root.
      auto up = resolved.parent_path().parent_path().parent_path();
      if (fsx::exists(up.string() + "/kit.json"))
        return up.string();
    }
  }
  return cwd;
}

std::string findRoot(const std::string& flag) {
  char buf[PATH_MAX];
  std::string cwd = ::getcwd(buf, sizeof buf) ? buf : ".";
  std::string exe;
  // readlink writes no terminating zero, so the length comes from n. On failure exe stays empty
  // and the lookup by executable is skipped.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0)
    exe.assign(buf, static_cast<size_t>(n));
  return findRootFrom(flag, cwd, exe);
}

}  // namespace stash
