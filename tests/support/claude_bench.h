#pragma once
/// The bench for tests against the real Claude Code CLI: where the pinned
/// CLI is installed, a throwaway world for its runs (home, configuration
/// folder, working folder, data home, temporary folder) and a runner that
/// gives every run its whole environment, a working folder and a time limit.
/// The CLI runs on Linux only; elsewhere it counts as not installed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/model_server.h"
#include "support/test_env.h"

namespace vurn::test {

/// The Claude Code release the bench is pinned to (scripts/install-deps).
inline constexpr std::string_view kClaudeCodeVersion = "2.1.328";

/// The pinned CLI, `<dir>/node_modules/.bin/claude` with <dir> the folder
/// scripts/install-deps installs into: VURN_CLAUDE_CLI_DIR when set, else
/// `vurn/claude-code-<version>` in XDG_CACHE_HOME or else in HOME/.cache.
/// Empty when it is not there.
fs::path claude_cli();

/// Why the real CLI cannot run here, or nothing when it can.
std::optional<std::string> claude_cli_missing();

/// The plugin folder and its "dornik" marketplace as the build assembled them.
fs::path assembled_marketplace();
fs::path assembled_plugin();

/// How one run ended.
struct ClaudeRun {
  std::string out;
  std::string err;
  int exit_code = -1;      ///< -1 when it could not start or was killed
  bool timed_out = false;  ///< killed (with its whole process group) at the limit
};

/// A throwaway world for the CLI. Nothing a run writes lands outside it:
/// HOME, CLAUDE_CONFIG_DIR, TMPDIR, the XDG folders and VORQ_HOME all point
/// inside, and the model API is a scripted server on 127.0.0.1.
class ClaudeBench {
 public:
  ClaudeBench();
  ClaudeBench(const ClaudeBench&) = delete;
  ClaudeBench& operator=(const ClaudeBench&) = delete;

  const fs::path& root() const { return dir_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path config_dir() const { return root() / "claude-config"; }
  /// The working folder of every run (the session's project folder).
  fs::path work_dir() const { return root() / "work"; }
  fs::path vorq_home() const { return root() / "vorq"; }

  /// Sends the runs' model requests to `server`.
  void use_server(const ModelServer& server);
  /// Sets (or replaces) one variable of every later run.
  void set_env(const std::string& name, const std::string& value);
  /// The whole environment a run gets.
  std::vector<std::pair<std::string, std::string>> environment() const;

  /// Runs the CLI with `args` in the working folder, `input` on its standard
  /// input. A run still going after `limit` is killed with every process it
  /// started; so is anything it left running when it ended.
  ClaudeRun run(const std::vector<std::string>& args, const std::string& input = {},
                std::chrono::seconds limit = std::chrono::seconds(180)) const;

  /// Copies the assembled marketplace into the bench and installs the plugin
  /// from it with `claude plugin marketplace add` and `claude plugin install
  /// vorq@dornik`. A folder marketplace: Claude Code runs the plugin from the
  /// marketplace's copy. Fails the test on any error.
  void install_plugin();
  /// The marketplace copy `install_plugin` installs from; a change to it and
  /// `claude plugin update` make a new version.
  fs::path installed_marketplace() const { return root() / "marketplace" / "dornik"; }
  /// The same plugin from a marketplace whose plugin source is a git
  /// repository (a file URL inside the bench): Claude Code clones it into its
  /// plugin cache and runs the hooks from the version folder there.
  void install_plugin_from_git();
  /// The executable of the plugin `install_plugin` installed.
  fs::path installed_vurn() const { return installed_marketplace() / "vorq" / "vurn"; }
  /// Lets that executable run as a Bash command without asking, as a user's
  /// settings allow it. Fails the test when the settings cannot be written.
  void allow_installed_vurn() const;
  /// The stream command of the installed /vorq:listen for `perch` in
  /// `session`, filled in as Claude Code fills it in. Fails the test (and is
  /// empty) when the command's text no longer holds it.
  std::string listen_command(std::string_view perch, std::string_view session) const;

  /// The session's transcript, `<config>/projects/<folder>/<session>.jsonl`,
  /// for a session run in `folder` (empty: the working folder).
  fs::path transcript(std::string_view session_id, const fs::path& folder = {}) const;
  /// Its lines (none when it does not exist).
  std::vector<std::string> transcript_lines(std::string_view session_id,
                                            const fs::path& folder = {}) const;

 private:
  void add_marketplace_and_install(const fs::path& marketplace);

  TempDir dir_;
  std::vector<std::pair<std::string, std::string>> env_;
};

/// The text a hook printed, as a debug log (`--debug-file`) records its
/// success: the JSON string of the line "Hook <event> success: ...", where
/// `event` is for example "SessionStart:resume (SessionStart)". Nothing when
/// the log holds no such line. Print mode keeps a resumed start's hook text
/// out of the transcript, so the log is where it shows.
std::optional<std::string> logged_hook_text(const fs::path& debug_log, std::string_view event);

/// Skips the running test with the reason when the CLI is not installed, or
/// fails it when VURN_REQUIRE_CLAUDE_CLI is "1" (scripts/test sets it, so CI
/// cannot pass by skipping). A fixture's SetUp returns after it when the test
/// is skipped or has failed.
void require_claude_cli();

/// A bench for a test that keeps its own data home `vorq_home`: the runs'
/// model requests go to `server`, and their PATH finds the CLI first.
std::unique_ptr<ClaudeBench> bench_for_home(const ModelServer& server, const fs::path& vorq_home);

/// Fixture of every test that runs the real CLI: skips with the reason when
/// the CLI is not installed, or fails when VURN_REQUIRE_CLAUDE_CLI is "1"
/// (scripts/test sets it, so CI cannot pass by skipping).
class RealClaudeTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

/// Fixture of a real-CLI test whose session's hooks run vurn: the runs keep
/// the bench's data home, inherit no VURN_SESSION_ID from outside, ask
/// `server` as their model, and `session` is a fresh session id.
class RealClaudeSessionTest : public RealClaudeTest {
 protected:
  void SetUp() override;

  EnvGuard env_;
  ModelServer server;
  ClaudeBench bench;
  std::string session;
};

}  // namespace vurn::test
