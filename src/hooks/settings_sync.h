#pragma once
/// The settings sync of a session start: the `VURN` and `LIVE` values that
/// the session's environment file names are copied into the "env" object of
/// the user's Claude Code `settings.json`, so that Claude Code's shell tool
/// sees them on Windows as well. It writes only when a value differs, and it
/// replaces the file whole, keeping every other key in its order.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vurn::hooks {

/// The path of the last `export VURN="..."` line of an environment file (up
/// to its closing quote); none when no such line has one.
std::optional<std::string> parse_vurn_from_env_file(std::string_view contents);

/// The home folder of the settings file: `USERPROFILE` when it is set, else
/// `HOME`; none when the chosen value is empty or not valid Unicode.
std::optional<std::filesystem::path> settings_home_dir();

/// The settings file below a home folder: `.claude/settings.json`.
std::filesystem::path settings_file(const std::filesystem::path& home);

/// The sync for the environment file `env_file` (none: no file named) and the
/// home folder `home` (none: no home folder). Returns the diagnostic line it
/// made, without its line feed, or none when it stopped silently.
std::optional<std::string> sync_settings(const std::optional<std::filesystem::path>& env_file,
                                         const std::optional<std::filesystem::path>& home);

/// The sync for `CLAUDE_ENV_FILE` and the user's home folder; its line goes
/// to standard error. Never fails the caller.
void sync_settings_json();

}  // namespace vurn::hooks
