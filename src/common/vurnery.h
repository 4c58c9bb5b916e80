#pragma once
/// The data home and every path below it. Nothing is cached: each call reads
/// the environment afresh, and each directory getter creates its directory
/// (stopping the process with a fixed message when that fails).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/id_validate.h"

namespace vurn::common {

namespace fs = std::filesystem;

/// The data home: VORQ_HOME, else the platform default. Created when missing.
fs::path vorq_home();
/// The platform's default data home. Creates nothing.
/// Windows: %LOCALAPPDATA%\vorq, else %USERPROFILE%\AppData\Local\vorq.
/// Elsewhere: $XDG_DATA_HOME/vorq, else $HOME/.local/share/vorq.
fs::path platform_default();

fs::path vurnery_dir();
/// The vurnery directory when it already exists; creates nothing. For callers
/// that must not stop the process on an unusable data home (the hooks).
std::optional<fs::path> existing_vurnery_dir();
fs::path psyche_dir();
fs::path status_dir();
fs::path bin_dir();
fs::path pulse_dir();

/// The directory of perch `id` below vurnery (not created).
fs::path perch_dir(std::string_view id);
fs::path info_file(std::string_view id);
fs::path ready_file(std::string_view id);
fs::path last_commune_epoch_path(std::string_view id);
fs::path echo_input_path(std::int64_t epoch);

/// Where Claude Code keeps its transcript folders. Creates nothing.
fs::path claude_projects_root();
/// The user's profile folder (USERPROFILE on Windows, HOME elsewhere).
fs::path user_profile_dir();
/// The transcript folder name of a working directory: every character other
/// than an ASCII letter, digit or "-" becomes one "-".
std::string encode_project_path(const fs::path& path);

/// Writes the decimal epoch as the commune cursor of perch `id`. Errors are
/// swallowed; the perch directory is not created.
void write_last_commune_epoch(std::string_view id, std::int64_t epoch);
/// Sets the commune cursor of `id` to now.
void bump_commune_cursor(std::string_view id);

/// Whole UNIX seconds; 0 when the clock stands before 1970.
std::int64_t now_epoch_secs();
/// Nanoseconds since the epoch, "-", and the process id.
std::string unique_suffix();
/// The path as UTF-8 text with every "\" turned into "/".
std::string to_forward_slashes(const fs::path& path);
/// Replaces the file at `path` with `text`: writes a sibling named after it
/// with this process's id, a counter and ".tmp" ("cursor.4242.0.tmp"), then
/// renames that over `path`. The temporary file is removed on failure.
std::expected<void, std::error_code> atomic_write_string(const fs::path& path,
                                                         std::string_view text);

}  // namespace vurn::common
