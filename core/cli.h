#pragma once
// The command line: command word, flags, usage text and the kit root.

#include <optional>
#include <string>
#include <vector>

namespace stash {

struct Flags {
  std::string root;
  int port = 8723;
  bool lan = false;
  bool noChildren = false;
  bool allPlatforms = false;
  bool open = false;
};

struct CommandLine {
  std::string command = "serve";
  Flags flags;
  // Set when parsing ended the program: 0 for -h/--help, 2 for a bad flag.
  std::optional<int> exitStatus;
  std::string error;  // the parser's line for a bad flag
};

// Reads the command word and flags (argv without the program name). Flags
// take one or two dashes, values as the next argument or after "=";
// parsing stops at the first non-flag argument.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The usage text, ending with a line break.
std::string usageText();
void usage();  // writes it to standard error

// The kit root: the flag made absolute; else the current folder when it
// holds kit.json; else the folder three levels up from the executable file
// when that holds kit.json; else the current folder.
std::string findRoot(const std::string& flag);
// findRoot with the executable path given (for tests).
std::string findRootFrom(const std::string& flag, const std::string& cwd, const std::string& exe);

}  // namespace stash
