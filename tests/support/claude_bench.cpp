/*
 * Sets up a sandbox for running the real Claude Code CLI in tests: ClaudeBench creates its home,
 * config, work, data-home and temporary folders and an environment list that points the config,
 * cache and data variables into them and sends model requests to a closed loopback port until
 * use_server names a ModelServer. Helpers install the assembled vorq plugin from a copied
 * marketplace folder or from a local git repository, find session transcripts under the CLI's
 * project folder names, and expand the plugin's listen command. require_claude_cli and the two
 * fixtures skip or fail a test when the CLI is absent.
 */
#include "support/claude_bench.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/model_server.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/spawn.h"
#include "util/uuid.h"

namespace vurn::test {
namespace {

using json = nlohmann::ordered_json;

// Claude Code's folder name for a project: every character other than an
// ASCII letter, digit or "-" becomes "-".
std::string project_folder(const std::string& cwd) {
  // Works byte by byte, so "/tmp/a.b c" becomes "-tmp-a-b-c" and each byte of a non-ASCII
  // character becomes its own "-".
  std::string out = cwd;
  for (char& c : out) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!keep) c = '-';
  }
  return out;
}

void copy_tree(const fs::path& from, const fs::path& to) {
  // Only the parent is created, so copying a folder creates `to` itself; overwrite_existing
  // replaces files left by an earlier copy.
  fs::create_directories(to.parent_path());
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

}  // namespace

std::optional<std::string> logged_hook_text(const fs::path& debug_log, std::string_view event) {
  const std::string log = util::read_file(debug_log).value_or("");
  // The first log line holding "Hook <event> success:" is taken; the slice from its opening quote
  // to the end of the line is parsed as one JSON string literal, which decodes its escapes.
  const auto at = log.find("\"Hook " + std::string(event) + " success:");
  if (at == std::string::npos) return std::nullopt;
  // With no newline after the match, find returns npos and substr takes the rest of the log;
  // parsing without exceptions yields a discarded value on bad text, which is not a string and so
  // gives nullopt.
  const auto logged =
      nlohmann::json::parse(log.substr(at, log.find('\n', at) - at), nullptr, false);
  if (!logged.is_string()) return std::nullopt;
  return logged.get<std::string>();
}

// The assembled marketplace is the "dornik" folder beside bin_dir().
fs::path assembled_marketplace() { return bin_dir().parent_path() / "dornik"; }
fs::path assembled_plugin() { return assembled_marketplace() / "vorq"; }

ClaudeBench::ClaudeBench() {
  for (const fs::path& p : {home(), config_dir(), work_dir(), vorq_home(), root() / "tmp"}) {
    fs::create_directories(p);
  }
  const fs::path h = home();
  // PATH falls back to a fixed list when it is unset or empty.
  const std::string path = util::env_nonempty("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  env_ = {
      {"PATH", path},
      {"HOME", util::to_utf8(h)},
      {"CLAUDE_CONFIG_DIR", util::to_utf8(config_dir())},
      {"TMPDIR", util::to_utf8(root() / "tmp")},
      {"XDG_CONFIG_HOME", util::to_utf8(h / ".config")},
      {"XDG_CACHE_HOME", util::to_utf8(h / ".cache")},
      {"XDG_DATA_HOME", util::to_utf8(h / ".local" / "share")},
      {"XDG_STATE_HOME", util::to_utf8(h / ".local" / "state")},
      {"VORQ_HOME", util::to_utf8(vorq_home())},
      {"LANG", "C.UTF-8"},
      {"SHELL", "/bin/bash"},
      // No traffic beyond the scripted server: no telemetry, error reports,
      // update checks, or the start-up probes and look-ups of the real API.
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"DISABLE_TELEMETRY", "1"},
      {"DISABLE_ERROR_REPORTING", "1"},
      {"DISABLE_AUTOUPDATER", "1"},
      // A scripted error is answered at once instead of after ten retries
      // with back-off; a test that wants retries sets its own count.
      {"CLAUDE_CODE_MAX_RETRIES", "0"},
      {"API_TIMEOUT_MS", "60000"},
      // Until a test names its server, model requests go to a closed
      // loopback port.
      {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"},
      {"ANTHROPIC_API_KEY", "bench-key"},
  };
}

void ClaudeBench::use_server(const ModelServer& server) {
  set_env("ANTHROPIC_BASE_URL", server.base_url());
}

// The first entry with that name is changed in place, keeping the list's order; an unknown name is
// appended.
void ClaudeBench::set_env(const std::string& name, const std::string& value) {
  for (auto& [n, v] : env_) {
    if (n == name) {
      v = value;
      return;
    }
  }
  env_.emplace_back(name, value);
}

std::vector<std::pair<std::string, std::string>> ClaudeBench::environment() const { return env_; }

fs::path ClaudeBench::transcript(std::string_view session_id, const fs::path& folder) const {
  const fs::path dir = folder.empty() ? work_dir() : folder;
  std::error_code ec;
  // canonical resolves links in the folder's path so the name matches the one the CLI derives; if
  // that fails the path is used as given.
  fs::path cwd = fs::canonical(dir, ec);
  if (ec) cwd = dir;
  return config_dir() / "projects" / project_folder(util::to_utf8(cwd)) /
         (std::string(session_id) + ".jsonl");
}

std::vector<std::string> ClaudeBench::transcript_lines(std::string_view session_id,
                                                       const fs::path& folder) const {
  std::vector<std::string> lines;
  const auto text = util::read_file(transcript(session_id, folder));
  if (!text) return lines;
  std::size_t at = 0;
  // Splits on '\n' and drops empty lines; a missing file gives no lines.
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    if (end > at) lines.push_back(text->substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

void ClaudeBench::add_marketplace_and_install(const fs::path& marketplace) {
  // Both steps run the CLI with a 60-second limit; an ASSERT failure returns from this function
  // before the install is tried.
  const ClaudeRun added = run({"plugin", "marketplace", "add", util::to_utf8(marketplace)}, {},
                              std::chrono::seconds(60));
  ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
  const ClaudeRun installed =
      run({"plugin", "install", "vorq@dornik"}, {}, std::chrono::seconds(60));
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
}

void ClaudeBench::install_plugin() {
  ASSERT_TRUE(fs::is_regular_file(assembled_marketplace() / ".claude-plugin" / "marketplace.json"))
      << "the build assembles the plugin at " << assembled_marketplace();
  const fs::path copy = installed_marketplace();
  // The install works on a copy of the build's output, not on the output itself.
  copy_tree(assembled_marketplace(), copy);
  add_marketplace_and_install(copy);
}

void ClaudeBench::install_plugin_from_git() {
  const fs::path git = find_on_path("git");
  ASSERT_FALSE(git.empty()) << "git is not installed (scripts/install-deps claude)";
  const fs::path repo = root() / "plugin-repo";
  copy_tree(assembled_plugin(), repo);
  // git runs with the bench's home, so no configuration of the user's is read.
  const util::EnvList env = {
      {"PATH", util::env_nonempty("PATH").value_or("/usr/bin:/bin")},
      {"HOME", util::to_utf8(home())},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_AUTHOR_NAME", "bench"},
      {"GIT_AUTHOR_EMAIL", "bench@localhost"},
      {"GIT_COMMITTER_NAME", "bench"},
      {"GIT_COMMITTER_EMAIL", "bench@localhost"},
  };
  const std::string r = util::to_utf8(repo);
  // The three git steps run in order; each must exit with 0 before the next one starts.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-C", r, "init", "-q"},
                                               {"-C", r, "add", "-A"},
                                               {"-C", r, "commit", "-q", "-m", "vorq plugin"}}) {
    const auto done = util::spawn_capture_no_inherit(git, args, env);
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_EQ(done->exit_code, 0) << args[2] << ": " << done->stderr_bytes;
  }

  const auto listed =
      util::read_file(assembled_marketplace() / ".claude-plugin" / "marketplace.json");
  ASSERT_TRUE(listed.has_value());
  json catalog = json::parse(*listed);
  catalog["plugins"][0]["source"] = {{"source", "url"}, {"url", "file://" + r}};
  const fs::path marketplace = root() / "git-marketplace" / "dornik";
  fs::create_directories(marketplace / ".claude-plugin");
  ASSERT_TRUE(util::write_file(marketplace / ".claude-plugin" / "marketplace.json", catalog.dump(2))
                  .has_value());
  add_marketplace_and_install(marketplace);
}

void require_claude_cli() {
  const auto missing = claude_cli_missing();
  if (!missing) return;
  // With VURN_REQUIRE_CLAUDE_CLI set to "1" a missing CLI fails the test; otherwise it is skipped.
  if (util::env_utf8("VURN_REQUIRE_CLAUDE_CLI") == "1") {
    FAIL() << *missing << " (VURN_REQUIRE_CLAUDE_CLI=1)";
  }
  GTEST_SKIP() << *missing;
}

std::unique_ptr<ClaudeBench> bench_for_home(const ModelServer& server, const fs::path& vorq_home) {
  auto bench = std::make_unique<ClaudeBench>();
  bench->use_server(server);
  bench->set_env("VORQ_HOME", util::to_utf8(vorq_home));
  // The CLI runs on the Linux leg only: PATH is a list with ':'.
  bench->set_env("PATH", util::to_utf8(claude_cli().parent_path()) + ":" +
                             util::env_utf8("PATH").value_or("/usr/bin:/bin"));
  return bench;
}

void ClaudeBench::allow_installed_vurn() const {
  const fs::path settings = config_dir() / "settings.json";
  auto user =
      nlohmann::ordered_json::parse(util::read_file(settings).value_or("{}"), nullptr, false);
  // Settings that are missing, unparsable or not an object are replaced by an empty object; only
  // the "permissions" key is overwritten, other keys stay.
  if (!user.is_object()) user = nlohmann::ordered_json::object();
  // A single allow rule of the form "Bash(<installed vurn> *)".
  user["permissions"] = {{"allow", {"Bash(" + util::to_utf8(installed_vurn()) + " *)"}}};
  ASSERT_TRUE(util::write_file(settings, user.dump(2))) << settings;
}

std::string ClaudeBench::listen_command(std::string_view perch, std::string_view session) const {
  const fs::path root = installed_marketplace() / "vorq";
  const std::string text = util::read_file(root / "commands" / "listen.md").value_or("");
  const std::string placeholder = "\"${CLAUDE_PLUGIN_ROOT}/vurn\" poll $ARGUMENTS listen";
  // The command must appear in listen.md with exactly this placeholder text.
  const auto line = text.find(placeholder);
  EXPECT_NE(line, std::string::npos) << text;
  if (line == std::string::npos) return {};
  // The command runs from the placeholder to the end of its line.
  std::string command = text.substr(line, text.find('\n', line) - line);
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"${CLAUDE_PLUGIN_ROOT}", util::to_utf8(root)},
           {"$ARGUMENTS", std::string(perch)},
           {"${CLAUDE_SESSION_ID}", std::string(session)}}) {
    // Only the first occurrence of each token is replaced, and a token that is absent is left out.
    const auto at = command.find(from);
    if (at != std::string::npos) command.replace(at, from.size(), to);
  }
  return command;
}

void RealClaudeTest::SetUp() { require_claude_cli(); }

void RealClaudeSessionTest::SetUp() {
  RealClaudeTest::SetUp();
  // When the CLI check skipped or failed the test, the rest of the set-up is not done.
  if (IsSkipped() || HasFatalFailure()) return;
  // This process gets the bench's data home too, so the test and the CLI it starts use the same
  // folders, and any inherited session id is cleared.
  env_.set("VORQ_HOME", util::to_utf8(bench.vorq_home()));
  env_.set("VURN_SESSION_ID", std::nullopt);
  bench.use_server(server);
  // Each test gets a fresh version 4 UUID as its session id.
  session = util::uuid_v4();
}

}  // namespace vurn::test
