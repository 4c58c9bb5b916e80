#pragma once
/// Starting a live agent: the Self perch, the Psyche perch `<id>-psyche` in
/// service, the status record, the previous wrapper log moved into the store,
/// the detached Psyche wrapper and its pid file, and the agent-id history.
/// `live start`, `live revive`, the fork and the Spine all start through here
/// (the Spine's in the agent's repository, where its history and its new
/// records' `cwd` go; the others in the current directory).
///
/// The order, under the start lock from the check to the pid file: the
/// coding-agent check (`claude --version`, started as the wrapper starts its
/// turns), the Psyche's working folder `psyches/work/<id>`, the two perches
/// in service (ending an inner poll a killed wrapper left on the Psyche
/// perch), the status record, the previous `wrapper.log` moved into the
/// store, `_psyche-wrapper` by the detached start (which returns only after
/// the exec, so the pid's command line is already the wrapper's), the pid
/// file (one that cannot be written ends the wrapper again), and the
/// agent-id history last.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "live/coding_agent.h"
#include "store/error.h"

namespace vurn::live {

/// The pulse period when none is given: 20 minutes.
inline constexpr std::uint64_t DEFAULT_PULSE_PERIOD = 1200;
/// The shortest period a start accepts: a Psyche turn a pulse takes can last
/// minutes, and a shorter period would run one after the other.
inline constexpr std::uint64_t MIN_PULSE_PERIOD = 60;

/// Nothing when `period` is absent or at least MIN_PULSE_PERIOD; else the
/// one-line refusal of the `--period` option.
std::optional<std::string> period_refusal(const std::optional<std::uint64_t>& period);

/// Moves the content of a non-empty log file into `destination_folder` under
/// `name` (created with its parents; an existing file of that name is
/// replaced) and empties the source, which stays. A missing or empty source
/// changes nothing; a failed copy leaves the source as it was. Never reports.
void relocate_log_file(const std::filesystem::path& source,
                       const std::filesystem::path& destination_folder, std::string_view name);

/// A first start, or the restart of an agent whose wrapper is gone.
enum class StartKind { start, revive };

struct StartRequest {
  std::string id;
  std::optional<std::uint64_t> period;
  StartKind kind = StartKind::start;
  /// The program started as the wrapper (normally the running one).
  std::filesystem::path exe;
  /// The agent's repository: its agent-id history records the start, and
  /// new perch records name it as their working directory. None: the
  /// current directory (a command run in the repository).
  std::optional<std::filesystem::path> repository{};
  /// False: the agent-id history is not touched (its repository is unknown).
  bool record_history = true;
  /// The coding agent the Psyche runs on; the start fails when it cannot be
  /// started.
  std::filesystem::path coding_agent{CODING_AGENT};
};

struct StartOutcome {
  std::string id;
  std::uint32_t wrapper_pid = 0;
  std::uint64_t period = 0;
  std::uint32_t generation = 0;
  std::string session_name;
};

/// The Psyche session's name for generation `gen` started at UNIX second
/// `epoch`: "<id>-psyche-<gen>-<HH>-<MM>" in UTC.
std::string psyche_session_name(std::string_view self_id, std::uint32_t gen, std::int64_t epoch);

/// Starts (or revives) live agent `id`. Two starts of one agent take turns on
/// the start lock `.live-start-<id>.lock` in the vurnery directory, and a
/// start that finds the agent's wrapper running starts nothing and fails with
/// one line; so one Self never gets two wrappers. A revive also fails for an
/// agent that was never started, and any start fails, touching nothing, when
/// the coding agent cannot be started. The pid file is written as soon as the
/// wrapper runs, before the history is bumped.
[[nodiscard]] Result<StartOutcome> start_live_agent(const StartRequest& request);

/// "started live agent <id>: ..." or "revived live agent <id>: ...".
std::string start_line(const StartOutcome& outcome, StartKind kind);

}  // namespace vurn::live
