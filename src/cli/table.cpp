// The program's whole command line, in declaration order (which is also the
// order of every help listing and of the record variants). Each command
// lists its arguments, then binds them to its record's fields in the same
// order; convert.h checks the pairing at compile time.
#include "cli/table.h"

#include <array>

#include "cli/convert.h"
#include "cli/parser.h"

namespace vurn::cli {
namespace {

using detail::bind;
using enum ValueType;

// A required positional, typed Text unless a type is given; fields not named keep their member
// defaults.
constexpr ArgSpec required(std::string_view id, std::string_view value_name,
                           ValueType type = Text) {
  return {.id = id,
          .form = ArgForm::Positional,
          .type = type,
          .required = true,
          .value_name = value_name};
}
// An optional positional: required is left at its default, so a missing value leaves the argument
// absent unless a default is attached.
constexpr ArgSpec optional(std::string_view id, std::string_view value_name) {
  return {.id = id, .form = ArgForm::Positional, .type = Text, .value_name = value_name};
}
// A trailing list collects every remaining word, option-like ones included, once its first value
// arrives.
constexpr ArgSpec trailing(std::string_view id, std::string_view value_name) {
  return {.id = id, .form = ArgForm::TrailingList, .type = Text, .value_name = value_name};
}
// An option that takes a value, with no short name unless with_short adds one.
constexpr ArgSpec option(std::string_view id, std::string_view long_name,
                         std::string_view value_name, ValueType type = Text) {
  return {.id = id,
          .form = ArgForm::Option,
          .type = type,
          .long_name = long_name,
          .value_name = value_name};
}
// A flag takes no value; the parser only records whether it was present, and rejects
// "--name=value" forms.
constexpr ArgSpec flag(std::string_view id, std::string_view long_name) {
  return {.id = id, .form = ArgForm::Flag, .long_name = long_name};
}

// Shared empty argument list for commands that accept no arguments; any word given to them is
// unexpected.
constexpr std::array<ArgSpec, 0> kNoArgs{};

// ---- arguments of the live subcommands ------------------------------------

constexpr std::array kLiveStart{
    required("id", "ID"),
    option("period", "--period", "PERIOD", U64),
};
// The parser imposes no relation between the optional id and --all; both, either or neither may be
// given.
constexpr std::array kLiveStop{
    optional("id", "ID"),
    flag("all", "--all"),
};
constexpr std::array kLiveCommune{
    optional("self_id", "SELF_ID"),
};
// U64 means the word is checked by value_problem before it is stored, so a non-numeric value is
// rejected during matching.
constexpr std::array kLivePulseWait{
    required("seconds", "SECONDS", U64),
};
// With a required positional followed by a trailing list, "context-save a b --x" gives self_id "a"
// and summary ["b", "--x"], since "--x" follows the start of the list.
constexpr std::array kLiveContextSave{
    required("self_id", "SELF_ID"),
    trailing("summary", "SUMMARY"),
};
constexpr std::array kLivePsycheDownload{
    optional("self_id", "SELF_ID"),
};
constexpr std::array kLiveClearPsyche{
    optional("self_id", "SELF_ID"),
};
constexpr std::array kLiveRevive{
    required("id", "ID"),
    option("period", "--period", "PERIOD", U64),
};
constexpr std::array kLiveBootSpine{
    required("id", "ID"),
};
// The short name makes the help row read "-m, --message <MESSAGE>", and "-m text" is accepted
// alongside "--message text".
constexpr std::array kLiveSignoff{
    required("id", "ID"),
    optional("has_psyche", "HAS_PSYCHE"),
    option("message", "--message", "MESSAGE")
        .with_short('m')
        .with_help("Optional final commune message bundled with signoff"),
};
// Same shape as context-save: the first word is self_id and every later word becomes part of
// message.
constexpr std::array kLiveAmendSignoff{
    required("self_id", "SELF_ID"),
    trailing("message", "MESSAGE"),
};
// Two required positionals are filled strictly in order, so the first bare word is always src. A
// missing new_id is reported as "<NEW_ID>".
constexpr std::array kLiveFork{
    required("src", "SRC")
        .with_help("Source agent ID \u2014 must have an existing context file in psyches/tracked/"),
    required("new_id", "NEW_ID")
        .with_help("New agent ID \u2014 must not already have an vurnery perch"),
    option("period", "--period", "PERIOD", U64),
};
// With no positionals at all, any bare word given to pick-spec is an unexpected argument.
constexpr std::array kLivePickSpec{
    option("resolve", "--resolve", "RESOLVE")
        .with_help("Resolve a user-typed agent name against project + vurnery state. When set, "
                   "output kind is \"resolve\" instead of auto/pick/prompt-new"),
};

// ---- the live subcommands -------------------------------------------------

namespace l = live;

// Each bind names the record variant, the alternative, the argument array and one member pointer
// per argument in the array's order. The entry order here must follow the LiveCommands
// alternatives and also sets the help listing order.
constexpr std::array kLiveCommands{
    bind<LiveCommands, l::Start, kLiveStart, &l::Start::id, &l::Start::period>(
        "start", "Start a live agent"),
    bind<LiveCommands, l::Stop, kLiveStop, &l::Stop::id, &l::Stop::all>(
        "stop", "Stop a live agent or all live agents"),
    bind<LiveCommands, l::List, kNoArgs>("list", "List live agents"),
    bind<LiveCommands, l::Commune, kLiveCommune, &l::Commune::self_id>(
        "commune", "Send a communal update (reads message body from stdin)"),
    bind<LiveCommands, l::PulseWait, kLivePulseWait, &l::PulseWait::seconds>("pulse-wait",
                                                                             "Wait for a pulse"),
    bind<LiveCommands, l::ListPsyches, kNoArgs>("list-psyches", "List psyche processes"),
    bind<LiveCommands, l::ContextSave, kLiveContextSave, &l::ContextSave::self_id,
         &l::ContextSave::summary>("context-save", "Save context for a live agent"),
    bind<LiveCommands, l::PsycheDownload, kLivePsycheDownload, &l::PsycheDownload::self_id>(
        "psyche-download", "Download psyche state"),
    bind<LiveCommands, l::ClearPsyche, kLiveClearPsyche, &l::ClearPsyche::self_id>(
        "clear-psyche", "Clear psyche state"),
    bind<LiveCommands, l::Revive, kLiveRevive, &l::Revive::id, &l::Revive::period>(
        "revive", "Revive a live agent"),
    bind<LiveCommands, l::BootSpine, kLiveBootSpine, &l::BootSpine::id>(
        "boot-spine", "Start the Spine supervisor"),
    bind<LiveCommands, l::Signoff, kLiveSignoff, &l::Signoff::id, &l::Signoff::has_psyche,
         &l::Signoff::message>("signoff", "Graceful signoff with INIT_SIGNOFF"),
    bind<LiveCommands, l::AmendSignoff, kLiveAmendSignoff, &l::AmendSignoff::self_id,
         &l::AmendSignoff::message>("amend-signoff",
                                    "Amend Psyche context after signoff with additional notes"),
    bind<LiveCommands, l::Fork, kLiveFork, &l::Fork::src, &l::Fork::new_id, &l::Fork::period>(
        "fork",
        "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md "
        "and {src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are "
        "validated against id_validate regex"),
    bind<LiveCommands, l::PickSpec, kLivePickSpec, &l::PickSpec::resolve>(
        "pick-spec",
        "Build an AskUserQuestion-ready JSON spec for /vorq:live no-arg picker. Without "
        "--resolve, emits an `auto`/`pick`/`prompt-new` spec based on project-local repo "
        "history. With --resolve <name>, emits a `resolve` spec describing cross-repo "
        "collision state for that name"),
};
// One entry for each LiveCommands alternative, neither more nor fewer.
static_assert(kLiveCommands.size() == std::variant_size_v<LiveCommands>);
// The entries must also appear in the variant's alternative order.
static_assert(detail::in_variant_order(kLiveCommands));

// ---- arguments of the top-level commands ----------------------------------

constexpr std::array kSetup{
    required("id", "ID"),
    optional("mode", "MODE").with_default("listen"),
};
// When mode or --timeout is absent, the matcher fills in "listen" or "500" after the required
// check, so the poll record always receives them as present.
constexpr std::array kPoll{
    required("id", "ID"),
    optional("mode", "MODE").with_default("listen"),
    flag("setup", "--setup"),
    flag("live", "--live"),
    flag("psyche", "--psyche"),
    option("timeout", "--timeout", "TIMEOUT", U64)
        .with_default("500")
        .with_help("TCP accept timeout in milliseconds (default: 500)"),
    option("session_id", "--session-id", "SESSION_ID")
        .with_help("Use this session ID instead of generating one (accepts Claude Code UUID)"),
    option("pulse_interval", "--pulse-interval", "PULSE_INTERVAL", U64)
        .with_help("Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many "
                   "seconds with no message"),
    flag("once", "--once")
        .with_help("Exit after delivering one event (legacy one-shot mode for Bash fallback "
                   "callers). Default behavior is stream mode (long-running, one <EVENT> line "
                   "per delivery)"),
};
// from is optional and positional, so "send a b" sets target "a" and from "b"; --reply-to and
// --deferred may appear anywhere before the positionals are exhausted.
constexpr std::array kSend{
    required("target", "TARGET"),
    optional("from", "FROM"),
    option("reply_to", "--reply-to", "REPLY_TO")
        .with_help("Reply to a sender (formerly standalone reply command)"),
    flag("deferred", "--deferred")
        .with_help("Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence"),
};
// "deliver" selects send through answers_to but is never shown in help.
constexpr std::string_view kSendAliases[] = {"deliver"};
// Same positional shape as send, without options.
constexpr std::array kRing{
    required("target", "TARGET"),
    optional("from", "FROM"),
};
// "ask" selects ring without appearing in the Commands listing.
constexpr std::string_view kRingAliases[] = {"ask"};
// The only argument is a flag, so list accepts no bare words.
constexpr std::array kList{
    flag("online", "--online").with_help("Show only online perches"),
};
// Same shape as the live stop arguments.
constexpr std::array kStop{
    optional("id", "ID"),
    flag("all", "--all"),
};
// session_id may be omitted; no default is attached.
constexpr std::array kCleanupSession{
    optional("session_id", "SESSION_ID"),
};
// id may be omitted; no default is attached.
constexpr std::array kReboot{
    optional("id", "ID"),
};
// Kept for a hidden command; its arguments match the start of the live signoff arguments, without
// the message option.
constexpr std::array kSignoff{
    required("id", "ID"),
    optional("has_psyche", "HAS_PSYCHE"),
};
// Same shape as the hidden signoff arguments.
constexpr std::array kStash{
    required("id", "ID"),
    optional("has_psyche", "HAS_PSYCHE"),
};
// sender is required and my_id is optional.
constexpr std::array kReply{
    required("sender", "SENDER"),
    optional("my_id", "MY_ID"),
};
// --message-file must come before the trailing list begins: in "new-alarm a b --message-file f"
// the option is parsed, but in "new-alarm a b hi --message-file f" it becomes two message words.
constexpr std::array kNewAlarm{
    required("self_id", "SELF_ID"),
    required("time_spec", "TIME_SPEC"),
    option("message_file", "--message-file", "MESSAGE_FILE", FilePath)
        .with_help("Optional path to a file whose contents are used as the alarm body. Takes "
                   "precedence over stdin when set. Positional message args still win over both "
                   "(MSYS-safe transports, D-14)"),
    trailing("message", "MESSAGE"),
};
// self_id may be omitted; no default is attached.
constexpr std::array kListWorking{
    optional("self_id", "SELF_ID"),
};
// All four positionals are required and typed in place: in "_psyche-wrapper a 60 3 s", period must
// pass the U64 check and gen the U32 check.
constexpr std::array kPsycheWrapper{
    required("self_id", "SELF_ID"),
    required("period", "PERIOD", U64),
    required("gen", "GEN", U32),
    required("session_name", "SESSION_NAME"),
};
// Both positionals are required and filled in order.
constexpr std::array kSpineWrapper{
    required("spine_id", "SPINE_ID"),
    required("touch_id", "TOUCH_ID"),
};
// Same shape as the spine wrapper arguments.
constexpr std::array kTouchWrapper{
    required("spine_id", "SPINE_ID"),
    required("touch_id", "TOUCH_ID"),
};
// A single flag; bare words are rejected.
constexpr std::array kDoctor{
    flag("fix", "--fix").with_help("Auto-fix issues (clean stale perches, registry entries)"),
};
// The flags come first in declaration order, so they bind to force and forward_to_self first. The
// help usage still lists the positionals in this order: <SESSION_UUID> <SELF_ID> <PSYCHE_ID>.
constexpr std::array kEchoCommune{
    flag("force", "--force")
        .with_help("Phase 29 D12: bypass cadence + sentinel gates (wrapper-side check). "
                   "PRESERVES the `VURN_ECHO_COMMUNE` recursion guard and the "
                   "`--no-session-persistence` invariant unconditionally. Defaults to false so "
                   "the existing Stop-hook and cadence callers stay backward compatible"),
    flag("forward_to_self", "--forward-to-self")
        .with_help("Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT "
                   "type=\"echo_commune\" ...>` envelope to Self's inbox in addition to the "
                   "existing Psyche-bundle delivery. Defaults to false so cadence + Stop-hook "
                   "fires stay Psyche-only"),
    required("session_uuid", "SESSION_UUID"),
    required("self_id", "SELF_ID"),
    required("psyche_id", "PSYCHE_ID"),
};

// ---- the live group and the top-level commands ----------------------------

/// `Live` holds the record of the chosen subcommand.
std::expected<Commands, std::string> convert_live(const Match& m) {
  // m is the live group's match; its subcommand is the chosen live entry.
  const Match* sub = m.subcommand();
  // Fires when the live match carries no subcommand.
  if (sub == nullptr) return std::unexpected("a subcommand is required but one was not provided");
  // Live entries are converted through to_live_command; a spec without one gets the not-recognized
  // error.
  if (sub->spec->to_live_command == nullptr) {
    return std::unexpected("the subcommand '" + std::string(sub->spec->name) +
                           "' wasn't recognized");
  }
  auto record = sub->spec->to_live_command(*sub);
  if (!record) return std::unexpected(std::move(record.error()));
  // The live record is wrapped in Live, which becomes the Live alternative of Commands.
  return Commands{Live{std::move(*record)}};
}

// The live group is built by hand rather than with bind because it carries subcommands instead of
// arguments. It has no arguments of its own, and requiring a subcommand makes its usage end in
// "<COMMAND>".
constexpr CommandSpec live_group() {
  CommandSpec c;
  c.name = "live";
  c.about = "Live agent subcommands";
  c.subcommands = kLiveCommands.data();
  c.subcommand_count = kLiveCommands.size();
  c.subcommand_required = true;
  c.to_command = &convert_live;
  // variant_index places the group at Live's position, so the order check on kTopLevel covers it
  // too.
  c.variant_index = alternative_index_v<Live, Commands>;
  return c;
}

// Entries follow the Commands alternatives in order, with live_group at Live's position; this is
// also the order of the help Commands listing.
constexpr std::array kTopLevel{
    bind<Commands, Setup, kSetup, &Setup::id, &Setup::mode>("setup",
                                                            "Register a perch (listener inbox)"),
    bind<Commands, Poll, kPoll, &Poll::id, &Poll::mode, &Poll::setup, &Poll::live, &Poll::psyche,
         &Poll::timeout, &Poll::session_id, &Poll::pulse_interval, &Poll::once>(
        "poll", "Poll for incoming messages"),
    bind<Commands, Send, kSend, &Send::target, &Send::from, &Send::reply_to, &Send::deferred>(
        "send", "Send a message to a target perch (fire-and-forget)")
        .with_hidden_aliases(kSendAliases),
    bind<Commands, Ring, kRing, &Ring::target, &Ring::from>(
        "ring", "Send a message and wait for reply (alias: ask)")
        .with_hidden_aliases(kRingAliases),
    bind<Commands, List, kList, &List::online>("list", "List active perches"),
    bind<Commands, Whoami, kNoArgs>("whoami",
                                    "Identify which active perch belongs to this session"),
    bind<Commands, Stop, kStop, &Stop::id, &Stop::all>("stop", "Stop a perch or all perches"),
    bind<Commands, CleanupSession, kCleanupSession, &CleanupSession::session_id>(
        "cleanup-session", "Clean up a session"),
    bind<Commands, KwtSetup, kNoArgs>("kwt-setup", "Set up KWT workflow"),
    bind<Commands, Reboot, kReboot, &Reboot::id>("reboot", "Reboot an agent"),
    bind<Commands, Signoff, kSignoff, &Signoff::id, &Signoff::has_psyche>(
        "signoff", "Deprecated: use `live signoff` instead")
        .as_hidden(),
    bind<Commands, Stash, kStash, &Stash::id, &Stash::has_psyche>("stash",
                                                                  "Deprecated: use signoff instead")
        .as_hidden(),
    bind<Commands, Reply, kReply, &Reply::sender, &Reply::my_id>(
        "reply", "Deprecated: use `send --reply-to` instead")
        .as_hidden(),
    bind<Commands, SessionResume, kNoArgs>("session-resume", "Resume a session"),
    bind<Commands, PluginSessionStart, kNoArgs>(
        "plugin-session-start",
        "Plugin SessionStart hook handler (env var injection + session-resume)"),
    live_group(),
    bind<Commands, NewAlarm, kNewAlarm, &NewAlarm::self_id, &NewAlarm::time_spec,
         &NewAlarm::message_file, &NewAlarm::message>(
        "new-alarm",
        "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; "
        "relocated under $VURN because the Self listener owns firing. See Phase 18.7)"),
    bind<Commands, HookSubagentStart, kNoArgs>(
        "hook-subagent-start", "Hidden: SubagentStart hook handler (reads stdin JSON)")
        .as_hidden(),
    bind<Commands, HookSubagentStop, kNoArgs>(
        "hook-subagent-stop", "Hidden: SubagentStop hook handler (reads stdin JSON)")
        .as_hidden(),
    bind<Commands, ListWorking, kListWorking, &ListWorking::self_id>("list-working",
                                                                     "List active working perches"),
    bind<Commands, PsycheWrapper, kPsycheWrapper, &PsycheWrapper::self_id, &PsycheWrapper::period,
         &PsycheWrapper::gen, &PsycheWrapper::session_name>(
        "_psyche-wrapper", "Hidden: Psyche wrapper loop (spawned by live start)")
        .as_hidden(),
    bind<Commands, SpineWrapper, kSpineWrapper, &SpineWrapper::spine_id, &SpineWrapper::touch_id>(
        "_spine-wrapper", "Hidden: Spine wrapper loop (spawned by boot-spine)")
        .as_hidden(),
    bind<Commands, TouchWrapper, kTouchWrapper, &TouchWrapper::spine_id, &TouchWrapper::touch_id>(
        "_touch-wrapper", "Hidden: Touch health-check loop (spawned by Spine wrapper)")
        .as_hidden(),
    bind<Commands, HookCheck, kNoArgs>("hook-check",
                                       "Hidden: PreToolUse hook handler (reads stdin JSON)")
        .as_hidden(),
    bind<Commands, HookIdle, kNoArgs>(
        "hook-idle", "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)")
        .as_hidden(),
    bind<Commands, HookPrompt, kNoArgs>("hook-prompt",
                                        "Hidden: UserPromptSubmit hook handler (reads stdin JSON)")
        .as_hidden(),
    bind<Commands, Doctor, kDoctor, &Doctor::fix>("doctor",
                                                  "Run diagnostic checks on vurn/vorq health"),
    bind<Commands, EchoCommune, kEchoCommune, &EchoCommune::force, &EchoCommune::forward_to_self,
         &EchoCommune::session_uuid, &EchoCommune::self_id, &EchoCommune::psyche_id>(
        "_echo-commune",
        "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger paths)")
        .as_hidden(),
};
// One entry for each Commands alternative, with the live group counted as one entry.
static_assert(kTopLevel.size() == std::variant_size_v<Commands>);
// The entries must also appear in the Commands alternative order.
static_assert(detail::in_variant_order(kTopLevel));

// Only the root sets a version, so "-V"/"--version" is recognized only as the first word after the
// program name. subcommand_required is left at its default.
constexpr CommandSpec root() {
  CommandSpec c;
  c.name = "vurn";
  c.about = "Carrier vurn messaging for Claude Code";
  c.subcommands = kTopLevel.data();
  c.subcommand_count = kTopLevel.size();
  // A non-empty version enables the root's version handling and its "-V, --version" help row.
  c.version = VURN_VERSION;
  return c;
}

// Built at compile time with static lifetime, so the pointers in path_ and Match stay valid for
// the whole run.
constexpr CommandSpec kRoot = root();

}  // namespace

// An exact, case-sensitive comparison against the name or any hidden alias.
bool CommandSpec::answers_to(std::string_view word) const {
  if (word == name) return true;
  for (std::string_view alias : hidden_aliases) {
    if (word == alias) return true;
  }
  return false;
}

// Every parse starts from this one constant tree.
const CommandSpec& root_command() { return kRoot; }

// An index past the table gives an empty view instead of failing.
std::string_view top_level_name(std::size_t index) {
  return index < kTopLevel.size() ? kTopLevel[index].name : std::string_view();
}

// An index past the live table gives an empty view.
std::string_view live_name(std::size_t index) {
  return index < kLiveCommands.size() ? kLiveCommands[index].name : std::string_view();
}

}  // namespace vurn::cli
