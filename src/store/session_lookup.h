#pragma once
/// From a Claude Code session to its perch: through the process tree, and by
/// session id with a cache and a self-correcting fallback.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/vurnery.h"

namespace vurn::common {

/// The self perch whose record's `parent_pid` is this process's Claude Code
/// process (`get_parent_pid`); the first in listing order.
std::optional<std::string> find_perch_by_parent_pid();

/// The self perch whose record names this session: from the session cache
/// when its entry still holds, else the first self perch with that
/// `session_id`, else `find_perch_by_parent_pid`, whose record then gets the
/// session id. A found perch is remembered in the cache.
std::optional<std::string> find_perch_by_session(std::string_view session_id);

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
