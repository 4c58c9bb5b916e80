#pragma once
/// The version switch of a session start: when Claude Code's plugin cache
/// holds a newer installed version beside the running one, the session's
/// environment file is pointed at the newer executable, and that executable
/// and its hook registration are copied into the running version's folder,
/// from which Claude Code may go on running this session's hooks. The
/// settings sync that follows it lives in `hooks/settings_sync.h`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "hooks/settings_sync.h"

namespace vurn::hooks {

/// major, minor, patch; compared in that order.
using Version = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

/// A version folder's name read as a version: exactly three pieces split at
/// ".", each a decimal number of at most 32 bits (ASCII digits, leading zeros
/// allowed, one leading "+" accepted). Anything else is none.
std::optional<Version> parse_version(std::string_view text);

/// The environment-file lines that publish `path` (forward slashes) to the
/// session's shell, each with its line feed.
std::string env_vurn_line(std::string_view path);
std::string env_live_line(std::string_view path);

/// The environment file `contents` with every `export VURN=` and `export
/// LIVE=` line replaced by the line for `path`, every other line kept (a
/// carriage return before a line feed dropped), ended by one line feed.
std::string rewrite_env_file(std::string_view contents, std::string_view path);

/// The switch for the executable at `exe_path` (the cache layout P/V/N read
/// from it) and the environment file `env_file`, when there is one. Returns
/// the diagnostic lines it made, in order, each without its line feed.
std::vector<std::string> switch_version(std::string_view exe_path,
                                        const std::optional<std::filesystem::path>& env_file);

/// The switch for the running executable and `CLAUDE_ENV_FILE`; its lines go
/// to standard error. Never fails the caller.
void version_trampoline();

}  // namespace vurn::hooks
