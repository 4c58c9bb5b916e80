#pragma once
/// Where Claude Code keeps its own files: its configuration folder (the
/// installed-plugins manifest) and the transcript folder of a working
/// directory. Nothing here creates a folder.
#include <filesystem>
#include <string>
#include <string_view>

#include "store/path_result.h"

namespace vurn::common {

/// The user's profile folder (USERPROFILE on Windows, HOME elsewhere).
[[nodiscard]] PathResult user_profile_dir();
/// Claude Code's configuration folder: CLAUDE_CONFIG_DIR when it is set and
/// not empty, else `.claude` in the user's profile folder.
[[nodiscard]] PathResult claude_config_dir();
/// Where Claude Code keeps its transcript folders: `projects` in its
/// configuration folder.
[[nodiscard]] PathResult claude_projects_root();
/// The transcript folder name of a working directory: every character other
/// than an ASCII letter, digit or "-" becomes one "-".
std::string encode_project_path(const std::filesystem::path& path);
/// The transcript `<session>.jsonl` of a session in `transcript_dir`.
std::filesystem::path transcript_path(const std::filesystem::path& transcript_dir,
                                      std::string_view session);

}  // namespace vurn::common
