// The built vurn's command line as a caller sees it: streams and exit codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/test_env.h"

namespace vurn {
namespace {

using test::bin_path;
using test::run_process;

// Every test runs the built binary through `vurn`, under the temporary-home fixture this class
// derives from, and checks its exit code and both streams.
class CommandLine : public test::TempHomeTest {
 protected:
  test::ProcessResult vurn(const std::vector<std::string>& args) {
    return run_process(bin_path("vurn"), args);
  }
};

/// The command names listed under "Commands:", in order.
std::vector<std::string> listed_commands(const std::string& help) {
  std::vector<std::string> names;
  const auto start = help.find("\nCommands:\n");
  // With no "Commands:" heading the list comes back empty, so a comparison against the expected
  // names fails and shows every name as missing.
  if (start == std::string::npos) return names;
  // 11 is the length of "\nCommands:\n" (1 + 9 + 1), so `at` lands on the first line below the
  // heading.
  std::size_t at = start + 11;
  // Entries are the lines that begin with two spaces; the first line without that indent, such as
  // the blank line after the list, ends it.
  while (at < help.size() && help.compare(at, 2, "  ") == 0) {
    // The name runs from just past the indent to the next space, so "  send    Send a message"
    // yields "send".
    const auto end = help.find(' ', at + 2);
    names.push_back(help.substr(at + 2, end - at - 2));
    at = help.find('\n', at) + 1;
  }
  return names;
}

TEST_F(CommandLine, RootHelpListsTheVisibleCommandsInOrder) {
  // With no arguments the binary prints its root help on standard output and exits 0, exactly as
  // `--help` does below.
  const auto bare = vurn({});
  EXPECT_EQ(bare.exit_code, 0);
  EXPECT_EQ(bare.err, "");
  EXPECT_TRUE(bare.out.starts_with("Carrier vurn messaging for Claude Code\n\nUsage: vurn"))
      << bare.out;

  const auto help = vurn({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, bare.out);
  const std::vector<std::string> visible = {
      "setup",     "poll",      "send",           "ring",
      "list",      "whoami",    "stop",           "cleanup-session",
      "kwt-setup", "reboot",    "session-resume", "plugin-session-start",
      "live",      "new-alarm", "list-working",   "doctor"};
  EXPECT_EQ(listed_commands(help.out), visible);
  // This pins the column at which descriptions start as well as the text of one entry.
  EXPECT_NE(help.out.find("  send                  Send a message to a target perch "
                          "(fire-and-forget)\n"),
            std::string::npos);
  // The leading "\n  " matches only at the start of a listed entry, so "_" catches any command
  // whose name begins with an underscore, such as `_psyche-wrapper`, without matching underscores
  // elsewhere in the help.
  for (const char* absent : {"deliver", "ask", "signoff", "stash", "reply", "hook-", "_"}) {
    EXPECT_EQ(help.out.find(std::string("\n  ") + absent), std::string::npos) << absent;
  }
}

TEST_F(CommandLine, LiveHelpListsItsFifteenSubcommands) {
  const std::vector<std::string> subs = {
      "start",         "stop",         "list",         "commune",
      "pulse-wait",    "list-psyches", "context-save", "psyche-download",
      "clear-psyche",  "revive",       "boot-spine",   "signoff",
      "amend-signoff", "fork",         "pick-spec"};
  // The bare group, `--help` and the `help` subcommand must all print the same listing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"live"}, {"live", "--help"}, {"live", "help"}}) {
    const auto r = vurn(args);
    EXPECT_EQ(r.exit_code, 0) << args.size();
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("Live agent subcommands\n\nUsage: vurn live <COMMAND>\n"));
    EXPECT_EQ(listed_commands(r.out), subs);
  }
}

TEST_F(CommandLine, HelpOfOneSubcommand) {
  const auto r = vurn({"live", "help", "fork"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("Fork an existing live agent's psyche state to a new ID"));
  EXPECT_NE(r.out.find("\nUsage: vurn live fork [OPTIONS] <SRC> <NEW_ID>\n"), std::string::npos);
  // `help fork` and `fork --help` must give byte-identical output.
  EXPECT_EQ(vurn({"live", "fork", "--help"}).out, r.out);
}

TEST_F(CommandLine, Version) {
  for (const char* flag : {"-V", "--version"}) {
    const auto r = vurn({flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "vurn 1.10.0\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CommandLine, ParseErrorsAreOneLineOnStandardErrorWithStatusTwo) {
  // Each case pairs a bad command line with text the error must quote: an unknown subcommand, an
  // unparsable value, an unknown flag, or a missing required argument.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"live", "timed-pulse", "test-id", "+1h", "body"}, "'timed-pulse'"},
      {{"_psyche-wrapper", "self", "1", "4294967296", "sess"}, "'4294967296'"},
      {{"live", "pulse-wait", "abc"}, "'abc'"},
      {{"poll", "alpha", "--bogus"}, "'--bogus'"},
      {{"send"}, "<TARGET>"},
  };
  for (const auto& [args, names] : cases) {
    const auto r = vurn(args);
    EXPECT_EQ(r.exit_code, 2) << names;
    EXPECT_EQ(r.out, "") << names;
    ASSERT_TRUE(r.err.starts_with("vurn: error: ")) << r.err;
    EXPECT_NE(r.err.find(names), std::string::npos) << r.err;
    // The only newline is the last character, so the error is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

}  // namespace
}  // namespace vurn
