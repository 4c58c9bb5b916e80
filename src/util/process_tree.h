#pragma once
/// The process table, the walk up to the calling session's Claude Code
/// process, and the two process primitives: is it alive, end it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

namespace vurn::util {

/// One process as the ancestor walk sees it.
struct ProcessEntry {
  std::uint32_t parent_pid = 0;
  /// The name the process goes by, without directory: on Windows the file
  /// name of its executable; on Linux its process name (`comm`, which
  /// follows the link or script it was started through), completed from
  /// argv[0] when the kernel cut it at 15 bytes.
  std::string exe_name;
};

/// Process id -> entry.
using ProcessTable = std::unordered_map<std::uint32_t, ProcessEntry>;

/// A snapshot of every running process; nothing when it cannot be taken.
std::optional<ProcessTable> snapshot_processes();

/// One process's entry, read when asked; none when no such process runs.
using ProcessLookup = std::function<std::optional<ProcessEntry>(std::uint32_t)>;

/// The cheapest lookup for a walk up a few parents: on Linux each asked
/// process is read by itself; on Windows one snapshot serves every ask.
/// Nothing when the process table cannot be read.
std::optional<ProcessLookup> process_lookup();

/// `find_claude_ancestor` over entries looked up one by one.
std::optional<std::uint32_t> find_claude_ancestor(const ProcessLookup& lookup, std::uint32_t self);

/// The nearest ancestor of `self`, at most 10 levels up, whose executable
/// name begins with "claude" in any case; else the direct parent of `self`.
/// The walk stops at a repeated id, an id missing from the table or a parent
/// id 0. `self`'s own name is never tested.
std::optional<std::uint32_t> find_claude_ancestor(const ProcessTable& table, std::uint32_t self);

/// The calling process's Claude Code process, else its direct parent. The
/// process table is walked at the first call only: a process keeps its
/// session's Claude Code process for life, and a hook that asks several
/// times pays for one walk.
std::optional<std::uint32_t> get_parent_pid();
/// The same walk taken afresh at every call, for a process that runs long
/// enough for its parents to change (one that outlives its starter).
std::optional<std::uint32_t> get_parent_pid_now();

/// True when a process with this id exists and this process may query it.
bool is_process_alive(std::uint32_t pid);

/// Ends the process with this id at once, when this process may; otherwise
/// does nothing.
void kill_process(std::uint32_t pid);

}  // namespace vurn::util
