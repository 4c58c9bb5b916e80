#pragma once
/// An echo-commune run: the Self's recent transcript cut into an excerpt, a
/// small model in a child Claude Code process asked for commune briefs about
/// it, and each brief delivered as an `echo_commune` envelope to the Psyche
/// (and to the Self when asked). Deliveries are the caller's sinks, so the
/// run itself sends nothing and every piece can be tested on its own.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "echo/excerpt.h"
#include "store/error.h"
#include "util/subprocess.h"

namespace vurn::echo {

/// The note of every envelope a run sends (with U+2014, the em dash).
inline constexpr std::string_view ECHO_COMMUNE_NOTE = "Echo commune brief \u2014 auto-fired";

/// The byte budget of one excerpt: about 64 thousand tokens of transcript,
/// well inside what the small model reads in one turn.
inline constexpr std::uint64_t EXCERPT_CAP_BYTES = 256 * 1024;

/// How long the summariser may take before it is killed and counts as no
/// answer.
inline constexpr std::chrono::seconds SUMMARISER_TIME_LIMIT{300};

/// An excerpt this old was left by a run that ended half-way; a run removes
/// such files when it starts.
inline constexpr std::chrono::hours STALE_EXCERPT_AGE{1};

/// The tools the summariser may use: reading files and looking at git.
inline constexpr std::string_view SUMMARISER_TOOLS =
    "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)";

/// The summariser's command: "claude" on the search path, started in the
/// Psyche directory with the run's environment less `VURN_SESSION_ID` and
/// with `VURN_ECHO_COMMUNE` = "1" (our hooks do nothing under it), in print
/// mode on the small model, keeping no transcript of its own session, its
/// three standard streams piped and no console window.
util::SubprocessOptions build_haiku_cmd(const std::filesystem::path& psyche_dir,
                                        std::string_view psyche_dir_text,
                                        std::string_view transcript_dir_text);

/// `<EVENT type="echo_commune" from="..." timestamp="..." note="...">body</EVENT>`
/// with the attributes and the body escaped as the poll stream escapes them.
std::string compose_echo_commune_payload(std::string_view from, std::string_view timestamp,
                                         std::string_view note, std::string_view body);

/// Takes (target id, envelope).
using PsycheSink = std::function<void(std::string_view, std::string_view)>;
/// Takes (target id, sender id, envelope).
using SelfSink = std::function<void(std::string_view, std::string_view, std::string_view)>;

/// One envelope per non-empty brief, from `<self_id>-psyche`, to the Psyche
/// and then, when `forward_to_self`, the identical text to the Self.
void dispatch_commune_markers(std::string_view self_id, std::string_view psyche_id,
                              const std::vector<std::string>& briefs, std::string_view timestamp,
                              bool forward_to_self, const PsycheSink& psyche_sink,
                              const SelfSink& self_sink);

/// The text the summariser is given on its standard input: it names the
/// excerpt file and asks for the briefs as "[COMMUNE]" ... "[/COMMUNE]" blocks.
std::string summariser_prompt(std::string_view excerpt_path_text, std::string_view self_id);

/// The contents of every complete "[COMMUNE]" ... "[/COMMUNE]" block of a
/// reply, in order, white space at both ends trimmed. An opening tag without
/// its closing tag (a reply cut short) gives nothing.
std::vector<std::string> commune_briefs(std::string_view reply_text);

/// The reply text of a finished summariser: the `result` of the one JSON
/// object it printed. Nothing but the reason when it timed out, exited
/// with a failure, printed anything else or reported an error.
[[nodiscard]] std::expected<std::string, std::string> summariser_result(
    const util::SubprocessResult& run);

/// What one run is given (already checked: the session id has the
/// 8-4-4-4-12 shape, both ids pass the id checks).
struct EchoRunArgs {
  bool force = false;
  bool forward_to_self = false;
  std::string session_uuid;
  std::string self_id;
  std::string psyche_id;
};

struct EchoRunLimits {
  std::uint64_t cap = EXCERPT_CAP_BYTES;
  std::chrono::milliseconds time_limit = SUMMARISER_TIME_LIMIT;
};

/// What a run did.
struct EchoRunReport {
  ExcerptSource source = ExcerptMissing{};
  /// The summariser was started.
  bool summarised = false;
  /// Why its answer gave no briefs to deliver (it failed, hung, printed no
  /// result); nothing when it answered or was not started.
  std::optional<std::string> summariser_failure;
  std::size_t briefs = 0;
  bool cursor_advanced = false;
};

/// The commune cursor as the run reads it: the stored seconds, or 0 (the
/// whole transcript, newest lines within the cap) when the file is missing
/// or does not hold a number.
std::int64_t echo_cutoff(std::string_view self_id);

/// The whole run. A run without `force` (the wrapper's idle cadence) first
/// removes the Psyche's idle sentinel, so the cadence waits for the next
/// idle. The transcript is `<session>.jsonl` in the projects folder of the
/// Self record's `cwd`; the excerpt goes to a fresh `echo-input-<n>.jsonl`
/// in the Psyche directory and is removed when the run is done (excerpts
/// older than `STALE_EXCERPT_AGE`, left by runs ended half-way, go too). An excerpt
/// without lines, or one that failed, is not summarised. The cursor moves
/// to the second the excerpt was cut (never back) only when the window is
/// consumed: the summariser's reply was read (with or without a brief), or
/// the excerpt held no line. A missing transcript, a failed excerpt and a
/// summariser that gave no answer (failed, hung, printed no reply, could not
/// start) leave it, so the next run summarises the same lines. What the Self
/// writes while the summariser works is left for the next run. Delivered
/// briefs are recorded in the agent-id history.
[[nodiscard]] Result<EchoRunReport> run_echo_commune(const EchoRunArgs& args,
                                                     const EchoRunLimits& limits,
                                                     const PsycheSink& psyche_sink,
                                                     const SelfSink& self_sink);

/// "echo-commune: excerpt=<tag> bytes=<n> lines=<n> unreadable=<n> briefs=<n>"
std::string report_line(const EchoRunReport& report);

}  // namespace vurn::echo
