#include "live/context_versioning.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "live/context_store.h"
#include "live/git_identity.h"
#include "msg/delivery.h"
#include "store/context_paths.h"
#include "store/handoff.h"
#include "store/psyche_id.h"
#include "store/vurnery.h"
#include "util/file_lock.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/spawn.h"
#include "util/utf8.h"
#include "util/white_space.h"

namespace vurn::live {
namespace {

namespace fs = std::filesystem;

/// Long enough for another save's few `git` children on a loaded machine.
constexpr std::chrono::seconds kStoreLockWait{60};

std::size_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  const auto breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? breaks : breaks + 1;
}

}  // namespace

SystemGit::SystemGit(fs::path store_dir) : dir_(std::move(store_dir)) {}

const std::vector<std::pair<std::string, std::string>>& SystemGit::env() {
  if (!env_) {
    const auto add = missing_git_identity(dir_);
    env_.emplace();
    // An empty list would mean "inherit"; only a list with additions is built.
    if (!add.empty()) {
      *env_ = util::environment_with(add);
    }
  }
  return *env_;
}

bool SystemGit::probe() {
  const auto r = util::spawn_capture_no_inherit("git", {"--version"}, {});
  return r && r->exit_code == 0;
}

void SystemGit::run(const std::vector<std::string>& args) {
  (void)util::spawn_capture_no_inherit("git", args, env(), dir_);
}

std::optional<std::string> SystemGit::capture(const std::vector<std::string>& args) {
  auto r = util::spawn_capture_no_inherit("git", args, env(), dir_);
  if (!r) return std::nullopt;
  return std::move(r->stdout_bytes);
}

std::string commit_message(std::string_view id, std::uint32_t generation, std::uint64_t number) {
  return fmt::format("{} g{} #{}", id, generation, number);
}

std::string generation_tag(std::string_view id, std::uint32_t generation) {
  return fmt::format("{}-gen-{}", id, generation);
}

std::string commit_search_pattern(std::string_view id, std::uint32_t generation) {
  // Anchored at both ends of the message line. Agent ids hold only letters,
  // digits, "-" and "_", none of them special in a regular expression, and
  // the pattern reads the same as a basic, extended or Perl expression.
  return fmt::format("--grep=^{} g{} #[0-9][0-9]*$", id, generation);
}

namespace {

std::uint32_t generation_of(std::string_view id) {
  const auto status = read_psyche_status(id);
  return status ? status->generation : 1u;
}

/// The agent's files a save adds: the context document always (a missing
/// one fails quietly), the memory-format document and the log when present.
std::vector<std::string> saved_names(const fs::path& store_dir, std::string_view id) {
  std::vector<std::string> names{common::context_name(id)};
  for (const std::string& name : {common::memformat_name(id), common::context_log_name(id)}) {
    if (util::exists(store_dir / util::u8path(name))) names.push_back(name);
  }
  return names;
}

/// One commit of agent `id` with the store lock held: init when there is no
/// repository, the adds of `names`, the numbered commit, the generation's tag.
void commit_names(const fs::path& store_dir, std::string_view id, std::uint32_t generation,
                  const std::vector<std::string>& names, GitRunner& git) {
  if (!util::exists(store_dir / ".git")) git.run({"init"});
  // The repository's lock is never added: every add names its file. An agent
  // id may begin with "-": "--" keeps git from reading a name as an option.
  for (const std::string& name : names) git.run({"add", "--", name});

  std::uint64_t number = 1;
  if (const auto log = git.capture({"log", "--oneline", commit_search_pattern(id, generation)}))
    number = line_count(util::lossy_utf8(*log)) + 1;
  git.run({"commit", "--allow-empty-message", "-m", commit_message(id, generation, number)});

  const std::string tag = generation_tag(id, generation);
  const auto listed = git.capture({"tag", "-l", "--", tag});
  const bool tagged = listed && !util::trim_white_space(util::lossy_utf8(*listed)).empty();
  if (!tagged) git.run({"tag", "--", tag});
}

/// The object id `git` prints, trimmed; nothing when it printed none.
std::optional<std::string> object_id(GitRunner& git, const std::vector<std::string>& args) {
  const auto out = git.capture(args);
  if (!out) return std::nullopt;
  const std::string id(util::trim_white_space(util::lossy_utf8(*out)));
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace

void commit_psyche_context_with(const fs::path& store_dir, std::string_view id, GitRunner& git) {
  const std::uint32_t generation = generation_of(id);

  if (!git.probe()) {
    if (const auto ready = common::ready_file(id); ready && util::exists(*ready))
      (void)vurn::deliver_body(id, common::psyche_id_of(id), GIT_MISSING_WARNING);
    return;
  }

  // Without the lock (it could not be had in time) the save still runs, as
  // it would with no lock at all.
  const auto lock =
      util::FileLock::acquire(common::versioning_lock_path(store_dir), kStoreLockWait);
  commit_names(store_dir, id, generation, saved_names(store_dir, id), git);
}

std::expected<std::vector<std::string>, std::string> remove_into_history(
    const fs::path& store_dir, std::string_view id, const std::vector<std::string>& names,
    GitRunner& git) {
  std::vector<std::string> present;
  for (const std::string& name : names) {
    if (util::exists(store_dir / util::u8path(name))) present.push_back(name);
  }
  if (present.empty()) return present;
  if (!git.probe()) {
    return std::unexpected(
        std::string("git is not available, so the removed text would have no history; "
                    "nothing removed"));
  }
  const std::uint32_t generation = generation_of(id);
  const auto lock =
      util::FileLock::acquire(common::versioning_lock_path(store_dir), kStoreLockWait);
  commit_names(store_dir, id, generation, saved_names(store_dir, id), git);
  // Each file's text as it is now must be the one the last commit holds.
  for (const std::string& name : present) {
    const auto held = object_id(git, {"rev-parse", "--verify", "-q", "HEAD:" + name});
    const auto now = object_id(git, {"hash-object", "--", name});
    if (!held || !now || *held != *now) {
      return std::unexpected(
          fmt::format("git did not take {} into the history; nothing removed", name));
    }
  }
  std::vector<std::string> removed;
  std::optional<std::string> failed;
  for (const std::string& name : present) {
    std::error_code ec;
    if (!fs::remove(store_dir / util::u8path(name), ec) && ec) {
      failed = fmt::format("failed to remove {}: {}", name, ec.message());
      break;
    }
    removed.push_back(name);
  }
  // What was removed is committed even when a later removal failed.
  if (!removed.empty()) commit_names(store_dir, id, generation, removed, git);
  if (failed) {
    if (removed.empty()) return std::unexpected(*failed + "; nothing removed");
    std::string before;
    for (const std::string& name : removed) before += (before.empty() ? "" : " ") + name;
    return std::unexpected(*failed + "; removed before it: " + before);
  }
  return removed;
}

void commit_psyche_context(const fs::path& store_dir, std::string_view id) {
  SystemGit git(store_dir);
  commit_psyche_context_with(store_dir, id, git);
}

}  // namespace vurn::live
