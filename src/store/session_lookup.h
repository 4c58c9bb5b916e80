#pragma once
/// From a Claude Code session to its perch: through the process tree, and by
/// session id with a cache and a self-correcting fallback.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "store/perches.h"
#include "store/vurnery.h"

namespace vurn::common {

/// The self perch whose record's `parent_pid` is this process's Claude Code
/// process (`get_parent_pid`); the first in listing order.
std::optional<std::string> find_perch_by_parent_pid();
/// The same among `self_perches`, a `list_self_perches` the caller took.
std::optional<std::string> find_perch_by_parent_pid(
    const std::optional<std::vector<PerchEntry>>& self_perches);

/// The self perch whose record names this session: from the session cache
/// when its entry still holds, else the first self perch with that
/// `session_id`, else the one `find_perch_by_parent_pid` finds in the same
/// listing, whose record then gets the session id. A found perch is
/// remembered in the cache. The perches are listed once at most.
std::optional<std::string> find_perch_by_session(std::string_view session_id);
/// The same among `self_perches`, a `list_self_perches` the caller took
/// (the cache is not asked: the listing is at hand).
std::optional<std::string> find_perch_by_session(
    std::string_view session_id, const std::optional<std::vector<PerchEntry>>& self_perches);

/// `find_perch_by_session` for a hook that runs at every tool call: a
/// session found to have no perch is remembered so for a few seconds, in
/// which the answer is nothing at the price of reading the cache.
std::optional<std::string> find_perch_by_session_or_recent_miss(std::string_view session_id);

/// Drops every miss the session cache remembers: a perch just put in
/// service may be any session's, and that session's next hook must see it
/// at once. Errors are ignored.
void forget_session_misses();

/// Notes in the session cache that `perch_id` is the perch of `session_id`
/// (for a caller that found it in a listing of its own).
void remember_session_perch(std::string_view session_id, std::string_view perch_id);

/// Sets the `session_id` of the perch's record, keeping every other field,
/// and writes it back in place. Does nothing when the record is missing or
/// does not parse; errors are ignored.
void patch_session_id(std::string_view perch_id, std::string_view session_id);

/// `patch_session_id`, and the record's `parent_pid` becomes `claude_pid`
/// when one is given: a session resumed in a new Claude Code process takes
/// its perch along.
void patch_session_owner(std::string_view perch_id, std::string_view session_id,
                         std::optional<std::uint32_t> claude_pid);

/// Removes the session cache; every error is ignored.
void clear_session_cache();

}  // namespace vurn::common
