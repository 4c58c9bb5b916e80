#pragma once
/// The data home and every path below it. Nothing is cached: each call reads
/// the environment afresh, and each directory getter creates its directory.
/// A path that cannot be had (no variable names the data home, a directory
/// that cannot be created) is an error value with a fixed message; nothing
/// here ends the process.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "store/id_validate.h"

namespace vurn::common {

namespace fs = std::filesystem;

/// Why a path of the data home cannot be had: one line for people, the fixed
/// message of the getter ("Failed to create vurnery directory") followed, when
/// the system gave a reason, by ": " and its text.
struct PathError {
  std::string message;
  /// The system's error; empty when a variable was missing.
  std::error_code error{};
};

/// A path, or why it cannot be had.
using PathResult = std::expected<fs::path, PathError>;

/// The data home: VORQ_HOME, else the platform default. Created when missing.
PathResult vorq_home();
/// The platform's default data home. Creates nothing.
/// Windows: %LOCALAPPDATA%\vorq, else %USERPROFILE%\AppData\Local\vorq.
/// Elsewhere: $XDG_DATA_HOME/vorq, else $HOME/.local/share/vorq.
PathResult platform_default();

PathResult vurnery_dir();
/// The vurnery directory when it already exists; creates nothing. Nothing as
/// well when no data home can be named. For the hooks, which touch nothing
/// when there is nothing to do.
std::optional<fs::path> existing_vurnery_dir();
PathResult psyche_dir();
PathResult status_dir();
PathResult bin_dir();
PathResult pulse_dir();

/// The directory of perch `id` below vurnery (not created).
PathResult perch_dir(std::string_view id);
PathResult info_file(std::string_view id);
PathResult ready_file(std::string_view id);
PathResult last_commune_epoch_path(std::string_view id);
PathResult echo_input_path(std::int64_t epoch);
/// The alarm file of a Self: `pulses/<self_id>.json` (the pulses directory is
/// created when missing, the file is not).
PathResult pulse_file(std::string_view self_id);
/// The idle sentinel `.more-done` in the directory of perch `psyche_id`.
PathResult more_done_file(std::string_view psyche_id);

/// Where Claude Code keeps its transcript folders. Creates nothing.
PathResult claude_projects_root();
/// The user's profile folder (USERPROFILE on Windows, HOME elsewhere).
PathResult user_profile_dir();
/// The transcript folder name of a working directory: every character other
/// than an ASCII letter, digit or "-" becomes one "-".
std::string encode_project_path(const fs::path& path);

/// Writes the decimal epoch as the commune cursor of perch `id`. Errors are
/// swallowed; the perch directory is not created.
void write_last_commune_epoch(std::string_view id, std::int64_t epoch);
/// Sets the commune cursor of `id` to now.
void bump_commune_cursor(std::string_view id);
/// The commune cursor of perch `id`: the seconds it holds, or nothing when
/// the file is missing, unreadable or holds anything but one decimal number.
std::optional<std::int64_t> read_last_commune_epoch(std::string_view id);

/// Nanoseconds since the epoch, "-", and the process id. A clock before 1970
/// counts as 0 nanoseconds.
std::string unique_suffix();
/// The path as UTF-8 text with every "\" turned into "/".
std::string to_forward_slashes(const fs::path& path);

}  // namespace vurn::common
