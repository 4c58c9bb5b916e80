#pragma once
/// The typed records the command line parses into: one struct per command,
/// fields in the order of the command's arguments, each named after its
/// argument's id. Every handler receives one of these.
///
/// Values arrive exactly as given. Ids are not checked here: a handler checks
/// a perch id with `common::is_perch_id_component` (or an agent id with
/// `common::validate_agent_id`) before it builds a path or a command line
/// from it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vurn::cli {

// ---- the live group -------------------------------------------------------

namespace live {

struct Start {
  std::string id{};
  std::optional<std::uint64_t> period{};
  friend bool operator==(const Start&, const Start&) = default;
};
struct Stop {
  std::optional<std::string> id{};
  bool all = false;
  friend bool operator==(const Stop&, const Stop&) = default;
};
struct List {
  friend bool operator==(const List&, const List&) = default;
};
struct Commune {
  std::optional<std::string> self_id{};
  friend bool operator==(const Commune&, const Commune&) = default;
};
struct PulseWait {
  std::uint64_t seconds = 0;
  friend bool operator==(const PulseWait&, const PulseWait&) = default;
};
struct ListPsyches {
  friend bool operator==(const ListPsyches&, const ListPsyches&) = default;
};
struct ContextSave {
  std::string self_id{};
  std::vector<std::string> summary{};
  friend bool operator==(const ContextSave&, const ContextSave&) = default;
};
struct PsycheDownload {
  std::optional<std::string> self_id{};
  friend bool operator==(const PsycheDownload&, const PsycheDownload&) = default;
};
struct ClearPsyche {
  std::optional<std::string> self_id{};
  friend bool operator==(const ClearPsyche&, const ClearPsyche&) = default;
};
struct Revive {
  std::string id{};
  std::optional<std::uint64_t> period{};
  friend bool operator==(const Revive&, const Revive&) = default;
};
struct BootSpine {
  std::string id{};
  friend bool operator==(const BootSpine&, const BootSpine&) = default;
};
struct Signoff {
  std::string id{};
  /// A word, not a flag; its meaning is the handler's.
  std::optional<std::string> has_psyche{};
  std::optional<std::string> message{};
  friend bool operator==(const Signoff&, const Signoff&) = default;
};
struct AmendSignoff {
  std::string self_id{};
  std::vector<std::string> message{};
  friend bool operator==(const AmendSignoff&, const AmendSignoff&) = default;
};
struct Fork {
  std::string src{};
  std::string new_id{};
  std::optional<std::uint64_t> period{};
  friend bool operator==(const Fork&, const Fork&) = default;
};
struct PickSpec {
  std::optional<std::string> resolve{};
  friend bool operator==(const PickSpec&, const PickSpec&) = default;
};

}  // namespace live

/// One alternative per `live` subcommand, in declaration order.
using LiveCommands =
    std::variant<live::Start, live::Stop, live::List, live::Commune, live::PulseWait,
                 live::ListPsyches, live::ContextSave, live::PsycheDownload, live::ClearPsyche,
                 live::Revive, live::BootSpine, live::Signoff, live::AmendSignoff, live::Fork,
                 live::PickSpec>;

// ---- top-level commands ---------------------------------------------------

struct Setup {
  std::string id{};
  std::string mode{};
  friend bool operator==(const Setup&, const Setup&) = default;
};
struct Poll {
  std::string id{};
  std::string mode{};
  bool setup = false;
  bool live = false;
  bool psyche = false;
  std::uint64_t timeout = 500;
  std::optional<std::string> session_id{};
  std::optional<std::uint64_t> pulse_interval{};
  bool once = false;
  friend bool operator==(const Poll&, const Poll&) = default;
};
struct Send {
  std::string target{};
  std::optional<std::string> from{};
  std::optional<std::string> reply_to{};
  bool deferred = false;
  friend bool operator==(const Send&, const Send&) = default;
};
struct Ring {
  std::string target{};
  std::optional<std::string> from{};
  friend bool operator==(const Ring&, const Ring&) = default;
};
struct List {
  bool online = false;
  friend bool operator==(const List&, const List&) = default;
};
struct Whoami {
  friend bool operator==(const Whoami&, const Whoami&) = default;
};
struct Stop {
  std::optional<std::string> id{};
  bool all = false;
  friend bool operator==(const Stop&, const Stop&) = default;
};
struct CleanupSession {
  std::optional<std::string> session_id{};
  friend bool operator==(const CleanupSession&, const CleanupSession&) = default;
};
struct KwtSetup {
  friend bool operator==(const KwtSetup&, const KwtSetup&) = default;
};
struct Reboot {
  std::optional<std::string> id{};
  friend bool operator==(const Reboot&, const Reboot&) = default;
};
struct Signoff {
  std::string id{};
  /// A word, not a flag; its meaning is the handler's.
  std::optional<std::string> has_psyche{};
  friend bool operator==(const Signoff&, const Signoff&) = default;
};
struct Stash {
  std::string id{};
  std::optional<std::string> has_psyche{};
  friend bool operator==(const Stash&, const Stash&) = default;
};
struct Reply {
  std::string sender{};
  std::optional<std::string> my_id{};
  friend bool operator==(const Reply&, const Reply&) = default;
};
struct SessionResume {
  friend bool operator==(const SessionResume&, const SessionResume&) = default;
};
struct PluginSessionStart {
  friend bool operator==(const PluginSessionStart&, const PluginSessionStart&) = default;
};
struct Live {
  LiveCommands command{};
  friend bool operator==(const Live&, const Live&) = default;
};
struct NewAlarm {
  std::string self_id{};
  std::string time_spec{};
  /// A file path exactly as given (UTF-8 on Windows; the raw bytes elsewhere).
  std::optional<std::string> message_file{};
  std::vector<std::string> message{};
  friend bool operator==(const NewAlarm&, const NewAlarm&) = default;
};
struct HookSubagentStart {
  friend bool operator==(const HookSubagentStart&, const HookSubagentStart&) = default;
};
struct HookSubagentStop {
  friend bool operator==(const HookSubagentStop&, const HookSubagentStop&) = default;
};
struct ListWorking {
  std::optional<std::string> self_id{};
  friend bool operator==(const ListWorking&, const ListWorking&) = default;
};
struct PsycheWrapper {
  std::string self_id{};
  /// The pulse period in seconds.
  std::uint64_t period = 0;
  /// The generation counter.
  std::uint32_t gen = 0;
  /// The name of the Psyche's coding-agent session.
  std::string session_name{};
  friend bool operator==(const PsycheWrapper&, const PsycheWrapper&) = default;
};
struct SpineWrapper {
  std::string spine_id{};
  std::string touch_id{};
  friend bool operator==(const SpineWrapper&, const SpineWrapper&) = default;
};
struct TouchWrapper {
  std::string spine_id{};
  std::string touch_id{};
  friend bool operator==(const TouchWrapper&, const TouchWrapper&) = default;
};
struct HookCheck {
  friend bool operator==(const HookCheck&, const HookCheck&) = default;
};
struct HookIdle {
  friend bool operator==(const HookIdle&, const HookIdle&) = default;
};
struct HookPrompt {
  friend bool operator==(const HookPrompt&, const HookPrompt&) = default;
};
struct Doctor {
  bool fix = false;
  friend bool operator==(const Doctor&, const Doctor&) = default;
};
struct EchoCommune {
  bool force = false;
  bool forward_to_self = false;
  /// The coding-agent session whose transcript is summarised.
  std::string session_uuid{};
  std::string self_id{};
  std::string psyche_id{};
  friend bool operator==(const EchoCommune&, const EchoCommune&) = default;
};

/// One alternative per top-level command, in declaration order.
using Commands =
    std::variant<Setup, Poll, Send, Ring, List, Whoami, Stop, CleanupSession, KwtSetup, Reboot,
                 Signoff, Stash, Reply, SessionResume, PluginSessionStart, Live, NewAlarm,
                 HookSubagentStart, HookSubagentStop, ListWorking, PsycheWrapper, SpineWrapper,
                 TouchWrapper, HookCheck, HookIdle, HookPrompt, Doctor, EchoCommune>;

/// The root record: the chosen top-level command, when one was named.
struct Cli {
  std::optional<Commands> command{};
  friend bool operator==(const Cli&, const Cli&) = default;
};

/// The position of alternative `T` in the variant `V`, which is also the
/// position of its command in the command table.
template <class T, class V>
struct alternative_index;
template <class T, class... Ts>
struct alternative_index<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    std::size_t i = 0;
    while (i < sizeof...(Ts) && !same[i]) ++i;
    return i;
  }();
  static_assert(value < sizeof...(Ts), "not an alternative of this variant");
};
template <class T, class V>
inline constexpr std::size_t alternative_index_v = alternative_index<T, V>::value;

}  // namespace vurn::cli
