#pragma once
/// The author and committer the versioning step's `git` children get when
/// nobody configured one: without an identity `git commit` fails, and the
/// store's history would be lost without a word.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vurn::live {

/// The name and e-mail every child gets when none is configured.
inline constexpr std::string_view STORE_AUTHOR_NAME = "vurn";
inline constexpr std::string_view STORE_AUTHOR_EMAIL = "vurn@localhost";

/// Which parts of the author and committer identity a set of git
/// configuration texts and environment variables provide.
struct GitIdentity {
  bool author_name = false;
  bool author_email = false;
  bool committer_name = false;
  bool committer_email = false;
};

/// Adds what one git configuration file sets to `found`: `name` and `email`
/// of the sections `user` (both roles), `author` and `committer`, with
/// non-empty values. Section and key names are matched without case; a
/// section with a subsection does not count. Included files are not read.
void scan_git_config(std::string_view text, GitIdentity& found);

/// The variables to add to a `git` child's environment: GIT_AUTHOR_NAME,
/// GIT_AUTHOR_EMAIL, GIT_COMMITTER_NAME and GIT_COMMITTER_EMAIL, each only
/// when neither the environment nor a configuration file git reads (system,
/// global, the repository's own) gives that part.
std::vector<std::pair<std::string, std::string>> missing_git_identity(
    const std::filesystem::path& repo_dir);

}  // namespace vurn::live
