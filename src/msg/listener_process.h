#pragma once
/// The one rule for ending a perch's recorded process: it is ended only when
/// it is that perch's listener, a vurn running `poll` for the perch's id, on
/// whose pid the perch record and the registry row agree. A pid outlives its
/// process and is handed to other programs, and records can be stale or
/// written by hand, so every caller that ends a recorded pid asks here first.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vurn::common {

/// True when a process name (without directory) names a vurn program: it
/// begins with "vurn" in any case, so "vurn", "vurn.exe" and "VURN.EXE" do.
bool is_vurn_process_name(std::string_view name);

/// True when a process with this name and these arguments (program name
/// first) is a `poll` for perch `id`: a vurn program whose first argument is
/// "poll" and whose first positional argument after it (options and their
/// values skipped, everything after "--" positional) is `id`, compared as
/// `same_perch_id` compares.
bool is_poll_for(std::string_view name, std::span<const std::string> args, std::string_view id);

/// True when a process with this name and these arguments may hold the
/// listener of perch `id`: a `poll` for the id (`is_poll_for`), or a vurn
/// program running `ring` (or its alias `ask`) that waits on `id` (its second
/// positional argument, or none given: the ring then waits on its session's
/// own perch, which its arguments do not tell).
bool is_listener_for(std::string_view name, std::span<const std::string> args, std::string_view id);

/// The check a sender makes before it trusts a registry row: true when
/// process `pid` is this process (which registered the row itself) or runs
/// as `is_listener_for` perch `id` of the data home whose vurnery directory
/// is `vurnery`, as its own environment tells (as `polls_of` asks it). A pid
/// outlives its process and is given to other programs, and a row can be
/// stale, copied from another perch or from another data home (a backup, a
/// moved home). Where the environment cannot be read (another user's
/// process, or one the system keeps it from) name and arguments decide.
bool runs_listener_of(std::uint32_t pid, std::string_view id, const std::filesystem::path& vurnery);

/// Every running process other than this one that is a `poll` for perch
/// `id` of the data home whose vurnery directory is `vurnery`, by the process
/// table (the records name one of them at most) and each process's own
/// environment (the same id in another data home is another perch). A poll
/// whose environment cannot be read is not counted; it ends by itself once
/// its perch's `ready` file is gone.
std::vector<std::uint32_t> polls_of(std::string_view id, const std::filesystem::path& vurnery);

/// What may be done about the recorded listener of a perch.
struct ListenerVerdict {
  /// The process to end: the record's numeric pid and the registry row's
  /// pid are this one running process, it is a vurn `poll` for the id, and
  /// it is not the calling process.
  std::optional<std::uint32_t> listener;
  /// Why a recorded process that runs is left alone, in one line ("pid 42
  /// is not this perch's listener: ..."). Nothing when nothing recorded runs
  /// or when `listener` is set.
  std::optional<std::string> refusal;
};

/// Judges the recorded listener of perch `id`, whose registry lives in
/// `vurnery` (a registry that does not exist is not created).
ListenerVerdict judge_perch_listener(std::string_view id, const std::filesystem::path& vurnery);

}  // namespace vurn::common
