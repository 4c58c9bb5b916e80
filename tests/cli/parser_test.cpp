/*
 * Tests parse(). A word vector with the program name in front goes in, and a ParseOutcome comes
 * out holding a Cli record, a ParseError or a PrintText. Case tables compare whole records by
 * equality, so any field an expected record leaves out must equal its default after parsing. Other
 * tests walk the command table to check that each command lands at its own variant index, that bad
 * input names the offending word on one line, and that help and version requests print instead of
 * yielding a record. The last test drives to_cli directly with hand-built Match values.
 */
#include "cli/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/help.h"
#include "cli/table.h"

namespace vurn::cli {
namespace {

using Words = std::vector<std::string>;

// Brackets make empty words and spaces visible in failure messages: {"a", ""} prints "[a][]".
std::string joined(const Words& words) {
  std::string out;
  for (const auto& w : words) out += "[" + w + "]";
  return out;
}

ParseOutcome parse_words(Words words) {
  // The program name is put in front as argv[0], as a real command line has it.
  words.insert(words.begin(), "vurn");
  return parse(words);
}

/// The help text of the command reached by following `names` from the root.
std::string help_of(const Words& names) {
  // Each name is matched exactly among the current command's subs. Hidden ones must be found too,
  // since help_of({"signoff"}) and help_of({"_echo-commune"}) are used below.
  std::vector<const CommandSpec*> path{&root_command()};
  for (const auto& name : names) {
    const CommandSpec* next = nullptr;
    for (const CommandSpec& sub : path.back()->subs()) {
      if (sub.name == name) next = &sub;
    }
    EXPECT_NE(next, nullptr) << name;
    // On an unknown name the failure is recorded and an empty text returned, so the caller's
    // comparison fails as well.
    if (next == nullptr) return {};
    path.push_back(next);
  }
  return render_help(path);
}

// A command line without the program name, and the record it must yield.
struct Parses {
  Words words;
  Commands expected;
};

void expect_parses(const Parses& c) {
  const ParseOutcome got = parse_words(c.words);
  const auto* cli = std::get_if<Cli>(&got);
  // The failure message carries the error text when parsing failed, or says that a text was
  // printed.
  ASSERT_NE(cli, nullptr) << joined(c.words) << ": "
                          << (std::holds_alternative<ParseError>(got)
                                  ? std::get<ParseError>(got).message
                                  : std::string("printed a text"));
  ASSERT_TRUE(cli->command.has_value()) << joined(c.words);
  // The variant index is compared first, so a wrong command shows as its own failure before the
  // whole-record equality.
  EXPECT_EQ(cli->command->index(), c.expected.index()) << joined(c.words);
  EXPECT_TRUE(*cli->command == c.expected) << joined(c.words);
}

TEST(Parse, TrailingMessageListOfNewAlarm) {
  // Once the list's first word is taken, every later word is a list value, even "--help", "-h",
  // "--" and "-V". Before that, options are still recognised, with "=" or a separate value, and a
  // value's own "=" is kept, as in "/tmp/x=y.txt".
  const Parses cases[] = {
      {{"new-alarm", "test-id", "+1h", "reminder", "body"},
       NewAlarm{.self_id = "test-id", .time_spec = "+1h", .message = {"reminder", "body"}}},
      {{"new-alarm", "test-id", "+30m", "--message-file", "/tmp/x.txt"},
       NewAlarm{.self_id = "test-id", .time_spec = "+30m", .message_file = "/tmp/x.txt"}},
      // Once the list has begun, option-like words are list values.
      {{"new-alarm", "test-id", "+1h", "reminder", "--message-file", "/tmp/x.txt"},
       NewAlarm{.self_id = "test-id",
                .time_spec = "+1h",
                .message = {"reminder", "--message-file", "/tmp/x.txt"}}},
      {{"new-alarm", "test-id", "+1h", "--", "--message-file", "/tmp/x.txt"},
       NewAlarm{
           .self_id = "test-id", .time_spec = "+1h", .message = {"--message-file", "/tmp/x.txt"}}},
      {{"new-alarm", "test-id", "+1h", "a", "--help", "-h", "--", "-V"},
       NewAlarm{
           .self_id = "test-id", .time_spec = "+1h", .message = {"a", "--help", "-h", "--", "-V"}}},
      // Options before and between positionals, with "=" or a separate value.
      {{"new-alarm", "--message-file=/tmp/x.txt", "test-id", "+1h", "a"},
       NewAlarm{.self_id = "test-id",
                .time_spec = "+1h",
                .message_file = "/tmp/x.txt",
                .message = {"a"}}},
      {{"new-alarm", "test-id", "--message-file", "/tmp/x=y.txt", "+1h"},
       NewAlarm{.self_id = "test-id", .time_spec = "+1h", .message_file = "/tmp/x=y.txt"}},
      // File paths are kept byte for byte, even when they are not UTF-8.
      {{"new-alarm", "a", "+1h", "--message-file", "/tmp/\xff.txt"},
       NewAlarm{.self_id = "a", .time_spec = "+1h", .message_file = "/tmp/\xff.txt"}},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(Parse, EchoCommuneFlagsStandBeforeItsPositionals) {
  // Flags may come before, between or after the positionals; the positionals keep their order.
  const Parses cases[] = {
      {{"_echo-commune", "--force", "--forward-to-self", "uuid", "self", "psyche"},
       EchoCommune{.force = true,
                   .forward_to_self = true,
                   .session_uuid = "uuid",
                   .self_id = "self",
                   .psyche_id = "psyche"}},
      {{"_echo-commune", "--force", "uuid-123", "self_id", "psyche_id"},
       EchoCommune{.force = true,
                   .session_uuid = "uuid-123",
                   .self_id = "self_id",
                   .psyche_id = "psyche_id"}},
      {{"_echo-commune", "--forward-to-self", "uuid", "self", "psyche"},
       EchoCommune{.forward_to_self = true,
                   .session_uuid = "uuid",
                   .self_id = "self",
                   .psyche_id = "psyche"}},
      {{"_echo-commune", "uuid", "self", "psyche"},
       EchoCommune{.session_uuid = "uuid", .self_id = "self", .psyche_id = "psyche"}},
      {{"_echo-commune", "uuid", "--force", "self", "psyche", "--forward-to-self"},
       EchoCommune{.force = true,
                   .forward_to_self = true,
                   .session_uuid = "uuid",
                   .self_id = "self",
                   .psyche_id = "psyche"}},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(Parse, PollDefaultsAndValues) {
  // Unset values take the spec defaults: mode "listen", timeout 500. "007" parses as decimal 7,
  // and 18446744073709551615 (2^64 - 1) is still accepted for the 64-bit timeout. "--session-id="
  // gives an empty string, and "--session-id --once" takes "--once" as the value.
  const Parses cases[] = {
      {{"poll", "alpha"}, Poll{.id = "alpha", .mode = "listen", .timeout = 500}},
      {{"poll", "alpha", "other"}, Poll{.id = "alpha", .mode = "other", .timeout = 500}},
      {{"poll", "alpha", "--timeout", "42", "--pulse-interval", "7"},
       Poll{.id = "alpha", .mode = "listen", .timeout = 42, .pulse_interval = 7}},
      {{"poll", "--timeout=0", "alpha", "--pulse-interval=007"},
       Poll{.id = "alpha", .mode = "listen", .timeout = 0, .pulse_interval = 7}},
      {{"poll", "alpha", "--timeout", "18446744073709551615"},
       Poll{.id = "alpha", .mode = "listen", .timeout = 18446744073709551615ULL}},
      {{"poll", "alpha", "--session-id", "s-1", "--setup"},
       Poll{.id = "alpha", .mode = "listen", .setup = true, .timeout = 500, .session_id = "s-1"}},
      // An empty value after "=" is a value; an option takes the next word
      // whatever it looks like.
      {{"poll", "alpha", "--session-id="},
       Poll{.id = "alpha", .mode = "listen", .timeout = 500, .session_id = ""}},
      {{"poll", "alpha", "--session-id", "--once"},
       Poll{.id = "alpha", .mode = "listen", .timeout = 500, .session_id = "--once"}},
      // Nothing excludes anything else.
      {{"poll", "alpha", "--live", "--psyche"},
       Poll{.id = "alpha", .mode = "listen", .live = true, .psyche = true, .timeout = 500}},
      // After "--" a dash word is a positional.
      {{"poll", "--", "-alpha", "-"}, Poll{.id = "-alpha", .mode = "-", .timeout = 500}},
      {{"poll", "-"}, Poll{.id = "-", .mode = "listen", .timeout = 500}},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(Parse, OtherTopLevelCommands) {
  // Fields left out of an expected record stay at their defaults: send "bob" alone has no from or
  // reply_to.
  const Parses cases[] = {
      {{"setup", "alpha"}, cli::Setup{.id = "alpha", .mode = "listen"}},
      {{"send", "bob", "alice", "--reply-to", "carol", "--deferred"},
       Send{.target = "bob", .from = "alice", .reply_to = "carol", .deferred = true}},
      {{"send", "bob"}, Send{.target = "bob"}},
      {{"ring", "bob", "alice"}, Ring{.target = "bob", .from = "alice"}},
      {{"list", "--online"}, List{.online = true}},
      {{"list"}, List{}},
      {{"whoami"}, Whoami{}},
      {{"stop"}, Stop{}},
      {{"stop", "alpha", "--all"}, Stop{.id = "alpha", .all = true}},
      {{"cleanup-session", "abc"}, CleanupSession{.session_id = "abc"}},
      {{"reboot"}, Reboot{}},
      // Hidden commands parse like visible ones.
      {{"signoff", "alpha"}, Signoff{.id = "alpha"}},
      {{"signoff", "alpha", "true"}, Signoff{.id = "alpha", .has_psyche = "true"}},
      {{"stash", "alpha", "no"}, Stash{.id = "alpha", .has_psyche = "no"}},
      {{"reply", "bob"}, Reply{.sender = "bob"}},
      {{"list-working", "self"}, ListWorking{.self_id = "self"}},
      {{"_psyche-wrapper", "self", "18446744073709551615", "4294967295", "sess"},
       PsycheWrapper{.self_id = "self",
                     .period = 18446744073709551615ULL,
                     .gen = 4294967295U,
                     .session_name = "sess"}},
      {{"_psyche-wrapper", "self", "0", "0", "sess"},
       PsycheWrapper{.self_id = "self", .session_name = "sess"}},
      {{"doctor", "--fix"}, Doctor{.fix = true}},
      {{"hook-idle"}, HookIdle{}},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(Parse, HiddenAliasesYieldTheSameRecord) {
  const std::pair<Words, Words> pairs[] = {
      {{"deliver", "bob", "alice"}, {"send", "bob", "alice"}},
      {{"deliver", "bob", "--deferred"}, {"send", "bob", "--deferred"}},
      {{"ask", "bob"}, {"ring", "bob"}},
      {{"ask", "bob", "alice"}, {"ring", "bob", "alice"}},
  };
  // An alias must give a Cli record equal as a whole to its visible name's record.
  for (const auto& [alias, name] : pairs) {
    const ParseOutcome a = parse_words(alias);
    const ParseOutcome b = parse_words(name);
    ASSERT_TRUE(std::holds_alternative<Cli>(a)) << joined(alias);
    ASSERT_TRUE(std::holds_alternative<Cli>(b)) << joined(name);
    EXPECT_TRUE(std::get<Cli>(a) == std::get<Cli>(b)) << joined(alias);
  }
}

TEST(Parse, LiveSubcommands) {
  namespace l = live;
  // A short option takes the next word even when it starts with a dash: "-m -x" sets message to
  // "-x". Trailing lists such as context-save's summary take "--all" and "-m" as values.
  const Parses cases[] = {
      {{"live", "fork", "src", "dst"}, Live{l::Fork{.src = "src", .new_id = "dst"}}},
      {{"live", "fork", "src", "dst", "--period", "120"},
       Live{l::Fork{.src = "src", .new_id = "dst", .period = 120}}},
      {{"live", "fork", "--period=120", "src", "dst"},
       Live{l::Fork{.src = "src", .new_id = "dst", .period = 120}}},
      {{"live", "pick-spec"}, Live{l::PickSpec{}}},
      {{"live", "pick-spec", "--resolve", "nova"}, Live{l::PickSpec{.resolve = "nova"}}},
      {{"live", "signoff", "alpha", "-m", "bye now"},
       Live{l::Signoff{.id = "alpha", .message = "bye now"}}},
      {{"live", "signoff", "alpha", "--message", "bye now"},
       Live{l::Signoff{.id = "alpha", .message = "bye now"}}},
      {{"live", "signoff", "alpha", "--message=bye now"},
       Live{l::Signoff{.id = "alpha", .message = "bye now"}}},
      {{"live", "signoff", "-m", "-x", "alpha", "yes"},
       Live{l::Signoff{.id = "alpha", .has_psyche = "yes", .message = "-x"}}},
      {{"live", "signoff", "alpha"}, Live{l::Signoff{.id = "alpha"}}},
      {{"live", "context-save", "self", "a", "--all", "b"},
       Live{l::ContextSave{.self_id = "self", .summary = {"a", "--all", "b"}}}},
      {{"live", "context-save", "self"}, Live{l::ContextSave{.self_id = "self"}}},
      {{"live", "amend-signoff", "self", "note", "-m", "x"},
       Live{l::AmendSignoff{.self_id = "self", .message = {"note", "-m", "x"}}}},
      {{"live", "pulse-wait", "120"}, Live{l::PulseWait{.seconds = 120}}},
      {{"live", "start", "alpha"}, Live{l::Start{.id = "alpha"}}},
      {{"live", "start", "alpha", "--period", "60"}, Live{l::Start{.id = "alpha", .period = 60}}},
      {{"live", "revive", "alpha", "--period", "5"}, Live{l::Revive{.id = "alpha", .period = 5}}},
      {{"live", "stop", "--all"}, Live{l::Stop{.all = true}}},
      {{"live", "stop", "alpha"}, Live{l::Stop{.id = "alpha"}}},
      {{"live", "list"}, Live{l::List{}}},
      {{"live", "list-psyches"}, Live{l::ListPsyches{}}},
      {{"live", "commune", "self"}, Live{l::Commune{.self_id = "self"}}},
      {{"live", "commune"}, Live{l::Commune{}}},
      {{"live", "psyche-download"}, Live{l::PsycheDownload{}}},
      {{"live", "clear-psyche", "self"}, Live{l::ClearPsyche{.self_id = "self"}}},
      {{"live", "boot-spine", "spine"}, Live{l::BootSpine{.id = "spine"}}},
  };
  for (const auto& c : cases) expect_parses(c);
}

// The argument vectors the system builds for its own children (session ids
// in the shape of a Claude Code session id).
TEST(Parse, ArgumentVectorsOfTheSystemsOwnChildren) {
  // A session id in the hyphenated 8-4-4-4-12 shape.
  const std::string uuid = "0f8e7d6c-5b4a-4392-8170-abcdefabcdef";
  const Parses cases[] = {
      // the Psyche's inner poll under the wrapper
      {{"poll", "nova-psyche", "listen", "--psyche", "--pulse-interval", "300", "--once"},
       Poll{.id = "nova-psyche",
            .mode = "listen",
            .psyche = true,
            .timeout = 500,
            .pulse_interval = 300,
            .once = true}},
      // the wrapper, from a hand-off or a live start
      {{"_psyche-wrapper", "nova", "300", "4294967295", "nova-psyche-session"},
       PsycheWrapper{.self_id = "nova",
                     .period = 300,
                     .gen = 4294967295U,
                     .session_name = "nova-psyche-session"}},
      // poll after a hand-off to a newer version
      {{"poll", "nova-psyche", "listen", "--psyche"},
       Poll{.id = "nova-psyche", .mode = "listen", .psyche = true, .timeout = 500}},
      {{"poll", "nova", "listen", "--live"},
       Poll{.id = "nova", .mode = "listen", .live = true, .timeout = 500}},
      {{"poll", "bob", "listen"}, Poll{.id = "bob", .mode = "listen", .timeout = 500}},
      // echo-commune runs: every combination of the two flags, and the orphan path
      {{"_echo-commune", uuid, "nova", "nova-psyche"},
       EchoCommune{.session_uuid = uuid, .self_id = "nova", .psyche_id = "nova-psyche"}},
      {{"_echo-commune", "--force", uuid, "nova", "nova-psyche"},
       EchoCommune{
           .force = true, .session_uuid = uuid, .self_id = "nova", .psyche_id = "nova-psyche"}},
      {{"_echo-commune", "--forward-to-self", uuid, "nova", "nova-psyche"},
       EchoCommune{.forward_to_self = true,
                   .session_uuid = uuid,
                   .self_id = "nova",
                   .psyche_id = "nova-psyche"}},
      {{"_echo-commune", "--force", "--forward-to-self", uuid, "nova", "nova-psyche"},
       EchoCommune{.force = true,
                   .forward_to_self = true,
                   .session_uuid = uuid,
                   .self_id = "nova",
                   .psyche_id = "nova-psyche"}},
      // the Spine and its Touch
      {{"_spine-wrapper", "spine", "touch"},
       SpineWrapper{.spine_id = "spine", .touch_id = "touch"}},
      {{"_touch-wrapper", "spine", "touch"},
       TouchWrapper{.spine_id = "spine", .touch_id = "touch"}},
  };
  for (const auto& c : cases) expect_parses(c);
}

// Every command of the table, given "1" for each required positional, lands
// in the alternative at its own position.
TEST(Parse, EveryCommandReachesItsOwnRecord) {
  // "1" for each required positional fits string and number positionals alike, e.g. pulse-wait's
  // seconds.
  auto minimal = [](const CommandSpec& c) {
    Words words;
    for (const ArgSpec& a : c.args) {
      if (a.is_positional() && a.required) words.push_back("1");
    }
    return words;
  };
  const auto top = root_command().subs();
  for (std::size_t i = 0; i < top.size(); ++i) {
    // The test expects each top-level command with subcommands to be the Live alternative: it
    // reads the inner index j with std::get<Live>.
    if (top[i].has_subcommands()) {
      const auto subs = top[i].subs();
      for (std::size_t j = 0; j < subs.size(); ++j) {
        Words words = minimal(subs[j]);
        words.insert(words.begin(), {std::string(top[i].name), std::string(subs[j].name)});
        const ParseOutcome got = parse_words(words);
        ASSERT_TRUE(std::holds_alternative<Cli>(got)) << joined(words);
        const auto& command = *std::get<Cli>(got).command;
        // The table position i must equal the Commands variant index, and top_level_name and
        // live_name must map indices back to the table's names.
        ASSERT_EQ(command.index(), i) << joined(words);
        EXPECT_EQ(std::get<Live>(command).command.index(), j) << joined(words);
        EXPECT_EQ(live_name(j), subs[j].name);
      }
      continue;
    }
    Words words = minimal(top[i]);
    words.insert(words.begin(), std::string(top[i].name));
    const ParseOutcome got = parse_words(words);
    ASSERT_TRUE(std::holds_alternative<Cli>(got)) << joined(words);
    EXPECT_EQ(std::get<Cli>(got).command->index(), i) << joined(words);
    EXPECT_EQ(top_level_name(i), top[i].name);
  }
}

struct Rejects {
  Words words;
  // The error line must contain this text: the offending word in quotes, or the missing argument's
  // display form.
  std::string names;  ///< what the error line must name
};

TEST(Parse, RejectsBadCommandLinesNamingTheArgument) {
  // Numbers accept plain decimal digits only: no sign, space, hex, fraction or overflow.
  // 18446744073709551616 is 2^64 and 4294967296 is 2^32. A flag or option given twice is rejected.
  // "--timeout=" fails where "--session-id=" succeeds, because an empty string is not a number.
  // "-mbye" is not read as -m with a value. An ID that is not valid UTF-8 ("caf\xff") fails,
  // though a message-file path like that was accepted earlier. A NUL byte is shown escaped as
  // \x00.
  const Rejects cases[] = {
      {{"live", "timed-pulse", "test-id", "+1h", "body"}, "'timed-pulse'"},
      {{"nosuch"}, "'nosuch'"},
      {{"Send", "bob"}, "'Send'"},
      {{"sen", "bob"}, "'sen'"},
      {{"-x"}, "'-x'"},
      {{"--nosuch"}, "'--nosuch'"},
      {{"--version=1"}, "'--version=1'"},
      {{"send", "-V"}, "'-V'"},
      {{"send", "--version"}, "'--version'"},
      {{"poll"}, "<ID>"},
      {{"poll", "alpha", "--bogus"}, "'--bogus'"},
      {{"poll", "alpha", "--time", "5"}, "'--time'"},
      {{"poll", "alpha", "--timeout"}, "--timeout <TIMEOUT>"},
      {{"poll", "alpha", "--timeout", "abc"}, "'abc'"},
      {{"poll", "alpha", "--timeout", "-5"}, "'-5'"},
      {{"poll", "alpha", "--timeout", "+5"}, "'+5'"},
      {{"poll", "alpha", "--timeout", " 5"}, "' 5'"},
      {{"poll", "alpha", "--timeout", "0x10"}, "'0x10'"},
      {{"poll", "alpha", "--timeout="}, "--timeout <TIMEOUT>"},
      {{"poll", "alpha", "--timeout", "18446744073709551616"}, "'18446744073709551616'"},
      {{"poll", "alpha", "--pulse-interval", "1.5"}, "'1.5'"},
      {{"poll", "alpha", "--once=yes"}, "'--once=yes'"},
      {{"poll", "alpha", "--once", "--once"}, "--once"},
      {{"poll", "alpha", "--timeout", "1", "--timeout=2"}, "--timeout <TIMEOUT>"},
      {{"poll", "alpha", "listen", "extra"}, "'extra'"},
      {{"poll", "alpha", "--help=1"}, "'--help=1'"},
      {{"send"}, "<TARGET>"},
      {{"send", "bob", "alice", "carol"}, "'carol'"},
      {{"whoami", "x"}, "'x'"},
      {{"list-working", "a", "b"}, "'b'"},
      {{"new-alarm", "self"}, "<TIME_SPEC>"},
      {{"new-alarm", "self", "+1h", "--message-file"}, "--message-file <MESSAGE_FILE>"},
      {{"_psyche-wrapper", "self", "1", "4294967296", "sess"}, "'4294967296'"},
      {{"_psyche-wrapper", "self", "-1", "3", "sess"}, "'-1'"},
      {{"_psyche-wrapper", "self", "--", "-1", "3", "sess"}, "'-1'"},
      {{"_psyche-wrapper", "self", "1", "3"}, "<SESSION_NAME>"},
      {{"_echo-commune", "--force", "uuid", "self"}, "<PSYCHE_ID>"},
      {{"setup", "caf\xff"}, "<ID>"},
      {{"live", "start"}, "<ID>"},
      {{"live", "start", "alpha", "--period", "soon"}, "'soon'"},
      {{"live", "revive"}, "<ID>"},
      {{"live", "boot-spine"}, "<ID>"},
      {{"live", "signoff"}, "<ID>"},
      {{"live", "signoff", "alpha", "-m"}, "--message <MESSAGE>"},
      {{"live", "signoff", "alpha", "-mbye"}, "'-mbye'"},
      {{"live", "signoff", "alpha", "-x", "y"}, "'-x'"},
      {{"poll", "alpha", std::string("-\0", 2)}, "'-\\x00'"},
      {{"live", "pulse-wait"}, "<SECONDS>"},
      {{"live", "pulse-wait", "abc"}, "'abc'"},
      {{"live", "pulse-wait", "18446744073709551616"}, "'18446744073709551616'"},
      {{"live", "context-save"}, "<SELF_ID>"},
      {{"live", "amend-signoff"}, "<SELF_ID>"},
      {{"live", "fork", "src"}, "<NEW_ID>"},
      {{"live", "fork"}, "<SRC>, <NEW_ID>"},
      {{"live", "commune", "self", "more"}, "'more'"},
      {{"live", "psyche-download", "self", "more"}, "'more'"},
      {{"live", "clear-psyche", "self", "more"}, "'more'"},
      {{"live", "list", "x"}, "'x'"},
      {{"live", "list-psyches", "x"}, "'x'"},
      {{"live", "--period", "5"}, "'--period'"},
      {{"live", "-V"}, "'-V'"},
      {{"help", "nosuch"}, "'nosuch'"},
      {{"help", "send", "extra"}, "'extra'"},
      {{"live", "help", "timed-pulse"}, "'timed-pulse'"},
  };
  for (const auto& c : cases) {
    const ParseOutcome got = parse_words(c.words);
    const auto* failed = std::get_if<ParseError>(&got);
    ASSERT_NE(failed, nullptr) << joined(c.words);
    EXPECT_NE(failed->message.find(c.names), std::string::npos)
        << joined(c.words) << ": " << failed->message;
    // Every error must fit on one line.
    EXPECT_EQ(failed->message.find('\n'), std::string::npos) << failed->message;
  }
}

TEST(Parse, ErrorLinesStayOneLineOfValidText) {
  const ParseOutcome got = parse_words({"no\nsuch\t\x01\xff"});
  ASSERT_TRUE(std::holds_alternative<ParseError>(got));
  // Control characters are written as escapes (\n, \t, \x01), and the invalid byte 0xFF becomes
  // U+FFFD, encoded in UTF-8 as EF BF BD.
  EXPECT_EQ(std::get<ParseError>(got).message,
            "unrecognized subcommand 'no\\nsuch\\t\\x01\xEF\xBF\xBD' for 'vurn'");
}

TEST(Parse, HelpAndVersionRequestsPrintWithoutRunning) {
  const std::string root = help_of({});
  const std::string live = help_of({"live"});
  const std::string fork = help_of({"live", "fork"});
  const std::string send = help_of({"send"});
  // The first help or version word decides the output, whatever follows. "-h send" prints the root
  // help because -h comes before the subcommand. "send bob --help --bogus" prints send's help
  // before the unknown option is seen. "-V send bob" prints the version. An alias prints its
  // target's help.
  const std::pair<Words, std::string> cases[] = {
      {{}, root},
      {{"--help"}, root},
      {{"-h"}, root},
      {{"help"}, root},
      {{"-h", "send"}, root},
      {{"live"}, live},
      {{"live", "--help"}, live},
      {{"live", "-h"}, live},
      {{"live", "help"}, live},
      {{"help", "live"}, live},
      {{"live", "help", "fork"}, fork},
      {{"help", "live", "fork"}, fork},
      {{"live", "fork", "--help"}, fork},
      {{"live", "fork", "-h"}, fork},
      {{"live", "fork", "src", "--period", "5", "-h"}, fork},
      {{"send", "--help"}, send},
      {{"send", "bob", "--help", "--bogus"}, send},
      {{"deliver", "--help"}, send},
      {{"help", "deliver"}, send},
      {{"poll", "--help"}, help_of({"poll"})},
      {{"signoff", "-h"}, help_of({"signoff"})},
      {{"_echo-commune", "--force", "--help"}, help_of({"_echo-commune"})},
      {{"-V"}, "vurn 1.10.0\n"},
      {{"--version"}, "vurn 1.10.0\n"},
      {{"-V", "send", "bob"}, "vurn 1.10.0\n"},
  };
  for (const auto& [words, text] : cases) {
    const ParseOutcome got = parse_words(words);
    const auto* printed = std::get_if<PrintText>(&got);
    ASSERT_NE(printed, nullptr) << joined(words);
    EXPECT_EQ(printed->text, text) << joined(words);
  }
}

TEST(Parse, AnEmptyArgumentVectorPrintsTheRootHelp) {
  // Not even a program name: the vector is passed to parse directly, without parse_words.
  const ParseOutcome got = parse(Words{});
  ASSERT_TRUE(std::holds_alternative<PrintText>(got));
  EXPECT_EQ(std::get<PrintText>(got).text, help_of({}));
}

// The conversion into records has guards of its own, which no parsed command
// line reaches; they are exercised here with hand-made matches.
TEST(Convert, GuardTexts) {
  const CommandSpec& root = root_command();
  // Looks up a top-level command by exact name, or gives null.
  auto top = [&](std::string_view name) {
    for (const CommandSpec& c : root.subs()) {
      if (c.name == name) return &c;
    }
    return static_cast<const CommandSpec*>(nullptr);
  };
  auto matched = [](const CommandSpec* spec) {
    // A match of the spec with one empty ArgMatch per declared argument and no subcommand match.
    return Match{spec, std::vector<ArgMatch>(spec->args.size()), {}};
  };
  // Puts a subcommand match under a root match, the shape a parsed command line has.
  auto rooted = [&](Match sub) {
    Match m = matched(&root);
    m.sub.push_back(std::move(sub));
    return m;
  };

  Match setup = matched(top("setup"));
  setup.args[0] = {true, {"alpha"}};
  // With only the id filled in, the error names mode. This conversion fills no default of its own.
  EXPECT_EQ(to_cli(rooted(setup)).error(),
            "the following required argument was not provided: mode");
  EXPECT_EQ(to_cli(rooted(matched(top("setup")))).error(),
            "the following required argument was not provided: id");

  EXPECT_EQ(to_cli(rooted(matched(top("live")))).error(),
            "a subcommand is required but one was not provided");

  // A spec that is not in the table must be rejected by name, at the top level and under live
  // alike.
  CommandSpec unknown;
  unknown.name = "ghost";
  EXPECT_EQ(to_cli(rooted(matched(&unknown))).error(), "the subcommand 'ghost' wasn't recognized");
  Match live = matched(top("live"));
  live.sub.push_back(matched(&unknown));
  EXPECT_EQ(to_cli(rooted(live)).error(), "the subcommand 'ghost' wasn't recognized");

  // A root match without a subcommand is a record without a command.
  auto none = to_cli(matched(&root));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->command.has_value());
}

}  // namespace
}  // namespace vurn::cli
