/*
 * Drives the parser through a table of argument lists, checks the head and tail of the usage text,
 * and tests the root search on a real folder tree. The tree lives in a temporary directory.
 * Working directory and executable path are passed in as plain strings, so the results do not
 * depend on where the test binary runs.
 */
#include "core/cli.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/testkit/testkit.h"

namespace stash {
namespace {

TEST(CommandLine, Parsing) {
  struct Case {
    std::vector<std::string> args;
    const char* command;
    int port;
    bool lan;
    std::string root;
    int exit;  // -1: parsing went on
  };
  const Case cases[] = {
      {{}, "serve", 8723, false, "", -1},
      {{"--port", "9000"}, "serve", 9000, false, "", -1},
      {{"-port=9001"}, "serve", 9001, false, "", -1},
      {{"--port", "9000", "status"}, "serve", 9000, false, "", -1},  // word after flags ignored
      {{"status", "--root=/x", "-lan"}, "status", 8723, true, "/x", -1},
      {{"serve", "--lan=false"}, "serve", 8723, false, "", -1},
      {{"serve", "--lan", "extra", "--port", "1"}, "serve", 8723, true, "", -1},  // stops at
                                                                                  // non-flag
      {{"fetch", "--", "--port", "1"}, "fetch", 8723, false, "", -1},
      {{"--help"}, "serve", 8723, false, "", 0},
      {{"status", "-h"}, "status", 8723, false, "", 0},
      {{"--bogus"}, "serve", 8723, false, "", 2},
      {{"--port", "abc"}, "serve", 8723, false, "", 2},
      {{"--port"}, "serve", 8723, false, "", 2},
      {{"--lan=maybe"}, "serve", 8723, false, "", 2},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args)
      label += a + " ";
    auto cl = parseCommandLine(c.args);
    EXPECT_EQ(cl.exitStatus.value_or(-1), c.exit) << label;
    // When parsing ended the program, only the status is compared; the other columns of those rows
    // carry no weight.
    if (c.exit >= 0)
      continue;
    EXPECT_EQ(cl.command, c.command) << label;
    EXPECT_EQ(cl.flags.port, c.port) << label;
    EXPECT_EQ(cl.flags.lan, c.lan) << label;
    EXPECT_EQ(cl.flags.root, c.root) << label;
  }
}

TEST(CommandLine, UsageTextEndsWithTheOpenFlag) {
  std::string u = usageText();
  // rfind with position 0 can match only at the start, so this is a prefix test, and it pins the
  // version too.
  EXPECT_EQ(u.rfind("stashd 0.1.0 - Fern kit daemon\n\nusage: stashd [command] [flags]\n", 0), 0u);
  EXPECT_TRUE(u.ends_with("  --open            serve: open the browser once listening\n"));
}

TEST(FindRoot, Rules) {
  testkit::TempDir d;
  std::string kit = d / "kit", elsewhere = d / "elsewhere";
  testkit::writeFile(kit + "/kit.json", "{}");
  testkit::writeFile(kit + "/runtime/linux-amd64/stashd", "");
  // This file sits as deep as the kit's copy, but the folder three levels up holds no kit.json, so
  // the search must fall back.
  testkit::writeFile(d / "bin/x/stashd", "");
  std::filesystem::create_directories(elsewhere);
  // A link to the executable resolves to the kit's copy.
  std::filesystem::create_symlink(kit + "/runtime/linux-amd64/stashd", d / "link");

  EXPECT_EQ(findRootFrom("rel/dir", "/base", ""), "/base/rel/dir");
  EXPECT_EQ(findRootFrom("/abs/./x/", "/base", ""), "/abs/x");
  EXPECT_EQ(findRootFrom("", kit, d / "bin/x/stashd"), kit);  // cwd holds kit.json
  EXPECT_EQ(findRootFrom("", elsewhere, kit + "/runtime/linux-amd64/stashd"), kit);
  EXPECT_EQ(findRootFrom("", elsewhere, d / "link"), kit);
  // The relative executable path is joined to the working directory, which holds no kit.json
  // itself, so the kit is found through the executable.
  EXPECT_EQ(findRootFrom("", d.path(), "./kit/runtime/linux-amd64/stashd"), kit);
  EXPECT_EQ(findRootFrom("", elsewhere, d / "bin/x/stashd"), elsewhere);  // neither: cwd
}

}  // namespace
}  // namespace stash
