#pragma once
/// The context store under `git`: every save of an agent's context leaves a
/// commit "<id> g<generation> #<n>", and every generation a tag
/// "<id>-gen-<generation>". Without `git` the save goes on without history
/// and the Self is warned.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vurn::live {

/// What a Self is told when its context is saved without `git`.
inline constexpr std::string_view GIT_MISSING_WARNING =
    "WARNING: git is not installed. Psyche context is being saved but has no version history. "
    "Install git for full audit trail.";

/// The `git` children of one versioning step. Tests replace it to see the
/// exact argument lists.
class GitRunner {
 public:
  virtual ~GitRunner() = default;
  /// `git --version` in the program's current directory, output discarded:
  /// true when the child started and exited with success.
  virtual bool probe() = 0;
  /// One child in the store directory, output discarded, status ignored.
  virtual void run(const std::vector<std::string>& args) = 0;
  /// One child in the store directory; its standard output, or nothing when
  /// it could not be started.
  virtual std::optional<std::string> capture(const std::vector<std::string>& args) = 0;
};

/// The real `git`, found through the program search path, each child given
/// an author and committer when none is configured.
class SystemGit : public GitRunner {
 public:
  explicit SystemGit(std::filesystem::path store_dir);
  bool probe() override;
  void run(const std::vector<std::string>& args) override;
  std::optional<std::string> capture(const std::vector<std::string>& args) override;

 private:
  std::filesystem::path dir_;
  std::optional<std::vector<std::pair<std::string, std::string>>> env_;
  const std::vector<std::pair<std::string, std::string>>& env();
};

/// The commit message: "<id> g<generation> #<number>".
std::string commit_message(std::string_view id, std::uint32_t generation, std::uint64_t number);
/// The generation tag: "<id>-gen-<generation>".
std::string generation_tag(std::string_view id, std::uint32_t generation);
/// The message search of the commit count. It matches the whole message of
/// this agent's commits in this generation and nothing else, so the commits
/// of "alpha" never count for "pha" (a bare "pha g1 #" would match inside
/// "alpha g1 #2").
std::string commit_search_pattern(std::string_view id, std::uint32_t generation);

/// Versions the store after a write of agent `id`'s context in `generation`
/// (the caller reads it from the status record): the `git` children in order:
/// init (no `.git` yet), add `<id>.md`, add `<id>-memformat.xml` and add
/// `<id>.log` (when present), log --oneline (the commit count), commit, tag
/// -l and tag (when the generation's tag is missing). Without `git` the Self
/// `<id>`, when ready, gets GIT_MISSING_WARNING from `<id>-psyche`. Never
/// reports failure. Saves of all agents share the store's one repository, so
/// the children of one save run under a store-wide lock: a commit holds only
/// the files its own save added.
void commit_psyche_context(const std::filesystem::path& store_dir, std::string_view id,
                           std::uint32_t generation);

/// Removes the files `names` (of agent `id`, in the store) so that their
/// text stays in the history: under the store-wide lock it commits what the
/// agent's files hold now as a save does, checks that the history holds the
/// current text of each of `names` that exists, removes those and commits
/// the removal. Nothing is removed without a working `git` or when a file
/// did not reach the history; the error is one line. Returns the names
/// removed (none when none existed); a removal that fails stops there, what
/// was removed before it committed.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> remove_into_history(
    const std::filesystem::path& store_dir, std::string_view id, std::uint32_t generation,
    const std::vector<std::string>& names, GitRunner& git);
void commit_psyche_context_with(const std::filesystem::path& store_dir, std::string_view id,
                                std::uint32_t generation, GitRunner& git);

}  // namespace vurn::live
