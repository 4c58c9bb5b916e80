/*
 * Checks the help and version texts that parsing prints. printed() goes through parse with the
 * program name in front, so the exact-text tests see what a user sees for --help. Exact texts are
 * pinned for the root, the live group and a few commands, including column padding. A walk of the
 * whole command table then checks each command's help against its own spec: about text, usage
 * path, argument rows and defaults, and the absence of hidden subcommands and aliases.
 */
#include "cli/help.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/parser.h"
#include "cli/table.h"

namespace vurn::cli {
namespace {

// words is taken by value so "vurn" can be put in front as argv[0].
std::string printed(std::vector<std::string> words) {
  words.insert(words.begin(), "vurn");
  const ParseOutcome got = parse(words);
  const auto* text = std::get_if<PrintText>(&got);
  // A Cli or ParseError outcome yields a marker text, so a mismatch shows in the EXPECT_EQ diff
  // instead of dereferencing null.
  return text != nullptr ? text->text : std::string("(no text printed)");
}

// The root help lists the visible commands only, in declaration order; no
// hidden command and no alias shows.
TEST(Help, Root) {
  // The name column is padded to the widest visible name plus two spaces: "plugin-session-start"
  // has 20 characters, so every description starts at column 2 + 20 + 2 = 24. Hidden commands such
  // as signoff, stash and _psyche-wrapper must not appear.
  EXPECT_EQ(printed({"--help"}), R"txt(Carrier vurn messaging for Claude Code

Usage: vurn [COMMAND]

Commands:
  setup                 Register a perch (listener inbox)
  poll                  Poll for incoming messages
  send                  Send a message to a target perch (fire-and-forget)
  ring                  Send a message and wait for reply (alias: ask)
  list                  List active perches
  whoami                Identify which active perch belongs to this session
  stop                  Stop a perch or all perches
  cleanup-session       Clean up a session
  kwt-setup             Set up KWT workflow
  reboot                Reboot an agent
  session-resume        Resume a session
  plugin-session-start  Plugin SessionStart hook handler (env var injection + session-resume)
  live                  Live agent subcommands
  new-alarm             Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; relocated under $VURN because the Self listener owns firing. See Phase 18.7)
  list-working          List active working perches
  doctor                Run diagnostic checks on vurn/vorq health

Options:
  -h, --help     Print help
  -V, --version  Print version
)txt");
}

TEST(Help, LiveGroup) {
  // A group's usage shows <COMMAND> as required, unlike the root's [COMMAND]. The group lists no
  // -V option.
  EXPECT_EQ(printed({"live", "--help"}), R"txt(Live agent subcommands

Usage: vurn live <COMMAND>

Commands:
  start            Start a live agent
  stop             Stop a live agent or all live agents
  list             List live agents
  commune          Send a communal update (reads message body from stdin)
  pulse-wait       Wait for a pulse
  list-psyches     List psyche processes
  context-save     Save context for a live agent
  psyche-download  Download psyche state
  clear-psyche     Clear psyche state
  revive           Revive a live agent
  boot-spine       Start the Spine supervisor
  signoff          Graceful signoff with INIT_SIGNOFF
  amend-signoff    Amend Psyche context after signoff with additional notes
  fork             Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and {src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are validated against id_validate regex
  pick-spec        Build an AskUserQuestion-ready JSON spec for /vorq:live no-arg picker. Without --resolve, emits an `auto`/`pick`/`prompt-new` spec based on project-local repo history. With --resolve <name>, emits a `resolve` spec describing cross-repo collision state for that name

Options:
  -h, --help  Print help
)txt");
}

// Arguments and options share one column; defaults follow the help text.
TEST(Help, CommandWithDefaultsFlagsAndOptions) {
  // The widest option row, "--pulse-interval <PULSE_INTERVAL>", sets the column. Long-only options
  // are indented six spaces so they line up with the long name in "-h, --help". The default is
  // appended even when the help text already states it.
  EXPECT_EQ(printed({"poll", "--help"}), R"txt(Poll for incoming messages

Usage: vurn poll [OPTIONS] <ID> [MODE]

Arguments:
  <ID>
  [MODE]                                 [default: listen]

Options:
      --setup
      --live
      --psyche
      --timeout <TIMEOUT>                TCP accept timeout in milliseconds (default: 500) [default: 500]
      --session-id <SESSION_ID>          Use this session ID instead of generating one (accepts Claude Code UUID)
      --pulse-interval <PULSE_INTERVAL>  Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with no message
      --once                             Exit after delivering one event (legacy one-shot mode for Bash fallback callers). Default behavior is stream mode (long-running, one <EVENT> line per delivery)
  -h, --help                             Print help
)txt");
  // setup has only positionals, so its usage carries no [OPTIONS].
  EXPECT_EQ(printed({"setup", "--help"}), R"txt(Register a perch (listener inbox)

Usage: vurn setup <ID> [MODE]

Arguments:
  <ID>
  [MODE]      [default: listen]

Options:
  -h, --help  Print help
)txt");
}

// A short name stands before its long name; long-only options line up with it.
TEST(Help, ShortAndLongNamesAndTrailingList) {
  EXPECT_EQ(printed({"live", "signoff", "--help"}), R"txt(Graceful signoff with INIT_SIGNOFF

Usage: vurn live signoff [OPTIONS] <ID> [HAS_PSYCHE]

Arguments:
  <ID>
  [HAS_PSYCHE]

Options:
  -m, --message <MESSAGE>  Optional final commune message bundled with signoff
  -h, --help               Print help
)txt");
  // A trailing list shows as [MESSAGE]... in both the usage line and the Arguments section.
  EXPECT_EQ(
      printed({"new-alarm", "--help"}),
      R"txt(Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; relocated under $VURN because the Self listener owns firing. See Phase 18.7)

Usage: vurn new-alarm [OPTIONS] <SELF_ID> <TIME_SPEC> [MESSAGE]...

Arguments:
  <SELF_ID>
  <TIME_SPEC>
  [MESSAGE]...

Options:
      --message-file <MESSAGE_FILE>  Optional path to a file whose contents are used as the alarm body. Takes precedence over stdin when set. Positional message args still win over both (MSYS-safe transports, D-14)
  -h, --help                         Print help
)txt");
}

TEST(Help, CommandWithoutArguments) {
  // With no arguments there is no Arguments section and no [OPTIONS] in the usage.
  EXPECT_EQ(printed({"whoami", "--help"}), R"txt(Identify which active perch belongs to this session

Usage: vurn whoami

Options:
  -h, --help  Print help
)txt");
}

// Every command's help, hidden ones included, carries its about text, its
// usage path and every help text and default of its arguments, and lists no
// hidden subcommand or alias.
TEST(Help, EveryCommandShowsItsTexts) {
  // path runs from the root to the checked command. The expected usage joins the names after the
  // root, e.g. {root, live, fork} gives "Usage: vurn live fork".
  auto check = [](std::vector<const CommandSpec*> path) {
    const CommandSpec& c = *path.back();
    const std::string text = render_help(path);
    std::string usage = "\nUsage: vurn";
    for (std::size_t i = 1; i < path.size(); ++i) usage += " " + std::string(path[i]->name);
    EXPECT_TRUE(text.starts_with(std::string(c.about) + "\n")) << c.name;
    EXPECT_NE(text.find(usage), std::string::npos) << c.name;
    for (const ArgSpec& a : c.args) {
      if (!a.help.empty()) {
        EXPECT_NE(text.find(a.help), std::string::npos) << a.id;
      }
      if (a.has_default) {
        EXPECT_NE(text.find("[default: " + std::string(a.default_value) + "]"), std::string::npos)
            << a.id;
      }
      const std::string value(a.value_name);
      std::string shown = "<" + value + ">";
      // Expected display per form: the optional positional mode shows as "[MODE]", the option
      // timeout as "--timeout <TIMEOUT>", a flag as its bare long name.
      if (a.form == ArgForm::TrailingList) shown = "[" + value + "]...";
      if (a.form == ArgForm::Positional && !a.required) shown = "[" + value + "]";
      if (a.form == ArgForm::Flag) shown = std::string(a.long_name);
      if (a.form == ArgForm::Option) shown = std::string(a.long_name) + " " + shown;
      // In its row, and for a positional in the usage line too.
      EXPECT_NE(text.find(" " + shown), std::string::npos) << a.id;
      // A positional must also start a row in the Arguments section, two spaces in from the line
      // start.
      if (a.is_positional()) {
        EXPECT_NE(text.find("\n  " + shown), std::string::npos) << a.id;
      }
    }
    for (const CommandSpec& sub : c.subs()) {
      // A subcommand counts as listed when its name starts a row and is followed by a space.
      // Hidden subcommands must not be listed, and hidden aliases never are.
      const bool listed = text.find("\n  " + std::string(sub.name) + " ") != std::string::npos;
      EXPECT_EQ(listed, !sub.hidden) << sub.name;
      for (std::string_view alias : sub.hidden_aliases) {
        EXPECT_EQ(text.find("\n  " + std::string(alias) + " "), std::string::npos) << alias;
      }
    }
    // The help ends with exactly one newline and no line ends in a space.
    EXPECT_FALSE(text.ends_with("\n\n"));
    EXPECT_EQ(text.find(" \n"), std::string::npos) << c.name << ": trailing blank";
  };
  const CommandSpec& root = root_command();
  check({&root});
  // The walk goes two levels below the root, covering groups like live and each of their
  // subcommands.
  for (const CommandSpec& top : root.subs()) {
    check({&root, &top});
    for (const CommandSpec& sub : top.subs()) check({&root, &top, &sub});
  }
}

// The version line is the program name, a space and the version, ending in a newline.
TEST(Help, Version) { EXPECT_EQ(render_version(root_command()), "vurn 1.10.0\n"); }

}  // namespace
}  // namespace vurn::cli
