// The built vurn on a machine whose files are hostile: a FIFO where any file
// it reads should be, a symbolic link to a file of the system where a perch
// file should be, a record far over its size, and JSON nested millions deep
// in the idle hook's input and an alarm file. Every command ends, every hook
// exits 0, no link is written through, and memory stays small.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/hostile_inputs.h"
#include "e2e/perch_home.h"
#include "msg/spool.h"
#include "store/claude_folders.h"
#include "store/vurnery.h"
#include "support/child_process.h"
#include "support/working_dir.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/quoted.h"
#include "util/subprocess.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSession = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

/// A live Self "self" of this test's session with its Psyche, and every file
/// the program reads: the perches' files, the registry, the session cache,
/// the wrapper pid file, the status record, the alarm file, the stored
/// context, the user's settings and environment file, Claude Code's plugin
/// manifest and the repository's agent-id history.
class HostileWorld : public test::PerchHome {
 protected:
  void SetUp() override {
    PerchHome::SetUp();
    fs::create_directories(repo() / ".claude");
    fs::create_directories(user_home() / ".claude");
    fs::create_directories(config() / "plugins");
    env.set("HOME", util::to_utf8(user_home()));
    env.set("USERPROFILE", std::nullopt);
    env.set("CLAUDE_CONFIG_DIR", util::to_utf8(config()));
    env.set("CLAUDE_ENV_FILE", util::to_utf8(env_file()));
    env.set("VURN_ECHO_COMMUNE", std::nullopt);

    const fs::path self = add({.id = "self",
                               .state = common::PerchState::Live,
                               .session = kSession,
                               .parent_pid = own_session(),
                               .cwd = repo()});
    add({.id = "self-psyche", .state = common::PerchState::Psyche});
    const fs::path vurnery = common::vurnery_dir().value();
    ASSERT_TRUE(common::spool_message("self", "alpha", "waiting", vurnery));
    ASSERT_TRUE(common::spool_message("self-psyche", "alpha", "waiting", vurnery));
    const auto put = [](const fs::path& p, const std::string& text) {
      ASSERT_TRUE(util::write_file(p, text)) << p;
    };
    put(self / ".last-commune-epoch", "1713600000");
    put(common::perch_dir("self-psyche").value() / "wrapper-state.json",
        R"({"session_uuid": "abc", "gen": 1, "last_fresh_launch_epoch": 1714000000})");
    put(common::perch_dir("self-psyche").value() / ".more-done", "");
    put(vurnery / ".session-cache", "{}");
    put(vurnery / ".psyche-wrapper-self.pid", "4000000000");
    put(common::status_dir().value() / "self.json",
        R"({"generation": 1, "session_name": "s", "last_started": "2026-01-01T00:00:00Z"})");
    put(common::pulse_file("self").value(), R"([{"epoch": 4102444800, "message": "later"}])");
    put(common::psyche_dir().value() / "self.md", "## Status\nworking\n");
    put(common::psyche_dir().value() / "self-memformat.xml", "<memformat/>\n");
    put(settings(), "{}");
    put(env_file(), "export VURN=\"/x/vurn\"\n");
    put(config() / "plugins" / "installed_plugins.json", R"({"plugins": {}})");
    put(repo() / ".claude" / "LIVE_AGENT_IDS.json", R"({"version": 2, "ids": []})");
    // What the commands write relative to the current directory lands in
    // the repository.
    in_repo_ = std::make_unique<test::WorkingDir>(repo());
  }
  void TearDown() override { in_repo_.reset(); }

  fs::path repo() const { return home() / "repo"; }
  fs::path user_home() const { return home() / "user"; }
  fs::path config() const { return home() / "claude-config"; }
  fs::path settings() const { return user_home() / ".claude" / "settings.json"; }
  fs::path env_file() const { return home() / "session.env"; }
  fs::path transcript() const {
    return common::claude_projects_root().value() / common::encode_project_path(repo()) /
           (std::string(kSession) + ".jsonl");
  }

  /// What the commands and hooks do with one world, the end that changes it
  /// (a sign-off, a stop, a clean-up) last.
  static std::vector<std::vector<std::string>> commands() {
    return {{"list"},
            {"list-working"},
            {"whoami"},
            {"doctor"},
            {"setup", "self"},
            {"send", "self"},
            {"send", "--deferred", "self"},
            {"poll", "self", "--once", "--pulse-interval", "1"},
            {"new-alarm", "self", "+5m", "hello"},
            {"live", "list"},
            {"live", "list-psyches"},
            {"live", "psyche-download", "self"},
            {"live", "commune", "self"},
            {"live", "context-save", "self", "saved"},
            {"live", "amend-signoff", "self", "more"},
            {"live", "pick-spec"},
            {"_echo-commune", "--force", kSession, "self", "self-psyche"},
            {"live", "signoff", "self"},
            {"stop", "self"}};
  }
  static std::vector<std::string> hooks() {
    return {"hook-check", "hook-prompt",          "hook-subagent-start", "hook-subagent-stop",
            "hook-idle",  "plugin-session-start", "session-resume",      "cleanup-session"};
  }
  /// The input Claude Code gives `hook`: the idle hook hears of an idle prompt.
  static std::string input_for(const std::string& hook) {
    if (hook != "hook-idle") return test::hook_input(kSession);
    return test::hook_input(
        kSession, {{"hook_event_name", "Notification"}, {"notification_type", "idle_prompt"}});
  }

  /// vurn run to its end, or killed at a deadline no command of a sound run
  /// comes near: a wait on a FIFO never ends by itself.
  static util::SubprocessResult run(const std::vector<std::string>& args,
                                    const std::string& input) {
    util::SubprocessOptions options = test::child_options(test::bin_path("vurn"), args);
    options.in = util::Stdio::pipe;
    auto r = util::run_subprocess(options, input, util::deadline_in(60s));
    return r ? *r : util::SubprocessResult{"", r.error(), -1, false};
  }

 private:
  std::unique_ptr<test::WorkingDir> in_repo_;
};

/// The world with one of its files, named below the test's own folder,
/// turned into a FIFO.
class FifoAt : public HostileWorld, public ::testing::WithParamInterface<const char*> {
 protected:
  fs::path named(std::string_view which) {
    const fs::path vurnery = common::vurnery_dir().value();
    if (which == "transcript") return transcript();
    if (which == "settings") return settings();
    if (which == "env-file") return env_file();
    if (which == "manifest") return config() / "plugins" / "installed_plugins.json";
    if (which == "agent-ids") return repo() / ".claude" / "LIVE_AGENT_IDS.json";
    if (which == "status") return common::status_dir().value() / "self.json";
    if (which == "alarms") return common::pulse_file("self").value();
    if (which == "alarm-lock") return common::alarm_lock_path(common::pulse_file("self").value());
    if (which.starts_with("context/")) return common::psyche_dir().value() / which.substr(8);
    return vurnery / which;
  }
};

TEST_P(FifoAt, EveryCommandAndHookEnds) {
  const fs::path fifo = named(GetParam());
  fs::create_directories(fifo.parent_path());
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
  for (const auto& args : commands()) {
    const auto r = run(args, "body");
    EXPECT_FALSE(r.timed_out) << test::joined(args) << " waited on " << GetParam();
    EXPECT_NE(r.exit_code, -1) << test::joined(args) << ": " << r.err;
  }
  for (const std::string& hook : hooks()) {
    const auto r = run({hook}, input_for(hook));
    EXPECT_FALSE(r.timed_out) << hook << " waited on " << GetParam();
    EXPECT_EQ(r.exit_code, 0) << hook << " with a FIFO at " << GetParam() << ": " << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryFileItReads, FifoAt,
    ::testing::Values("self/info.json", "self/ready", "self/.has-messages", "self/spool.db",
                      "self/.last-commune-epoch", "self-psyche/info.json", "self-psyche/ready",
                      "self-psyche/wrapper-state.json", "self-psyche/.more-done", ".registry",
                      ".session-cache", ".psyche-wrapper-self.pid", "status", "alarms",
                      "alarm-lock", "context/self.md", "context/self-memformat.xml",
                      "context/self.lock", "transcript", "settings", "env-file", "manifest",
                      "agent-ids"),
    [](const ::testing::TestParamInfo<const char*>& info) {
      std::string name;
      for (const char c : std::string_view(info.param)) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      }
      return name;
    });

class LinkedPerchFiles : public HostileWorld {
 protected:
  fs::path decoy() const { return home() / "system-file"; }
  static constexpr const char* kDecoy = "a file of the system, not vurn's";
};

TEST_F(LinkedPerchFiles, NoCommandWritesThroughThemAndDoctorReportsThem) {
  const fs::path self = common::perch_dir("self").value();
  const fs::path psyche = common::perch_dir("self-psyche").value();
  struct Case {
    fs::path file;
    std::vector<std::string> command;
    std::string input;
  };
  const Case cases[] = {
      {self / "info.json", {"setup", "self"}, ""},
      {self / "info.json", {"poll", "self", "--once", "--pulse-interval", "1"}, ""},
      {self / "ready", {"setup", "self"}, ""},
      {self / ".has-messages", {"send", "self"}, "body"},
      {self / "spool.db", {"send", "--deferred", "self"}, "body"},
      {self / ".last-commune-epoch", {"live", "commune", "self"}, "body"},
      {psyche / ".more-done", {"hook-idle"}, input_for("hook-idle")},
      {common::pulse_file("self").value(), {"new-alarm", "self", "+5m", "x"}, ""},
      {common::vurnery_dir().value() / ".session-cache", {"hook-check"}, input_for("hook-check")},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(util::write_file(decoy(), kDecoy));
    fs::remove(c.file);
    fs::create_symlink(decoy(), c.file);
    if (c.file.parent_path() == self) {
      const auto check = run({"doctor"}, "");
      EXPECT_EQ(check.exit_code, 1) << check.out;
      const std::string name = util::to_utf8(c.file.filename());
      const std::string finding = name == "info.json"
                                      ? "malformed perch record: self (info.json is a symbolic link"
                                      : "damaged perch file: self (" + name + " is a symbolic link";
      EXPECT_NE(check.out.find(finding), std::string::npos) << check.out;
    }
    const auto r = run(c.command, c.input);
    EXPECT_FALSE(r.timed_out) << test::joined(c.command);
    EXPECT_EQ(util::read_file(decoy(), 1024, util::Links::follow), kDecoy)
        << test::joined(c.command) << " wrote through " << c.file;
  }
}

TEST_F(HostileWorld, ARecordOverItsCapIsReportedAndNeverParsed) {
  // A record valid in every way but its size, and a sparse one of 64 MiB.
  const fs::path big = common::perch_dir("big").value();
  fs::create_directories(big);
  ASSERT_TRUE(util::touch_file(big / "ready"));
  ASSERT_TRUE(util::write_file(
      big / "info.json",
      R"({"vurn_id":"big","started":"x","mode":"listen","pid":"BUSY","session_id":"s","state":"listener","pad":")" +
          std::string(2 << 20, 'p') + "\"}"));
  const fs::path sparse = common::perch_dir("sparse").value();
  fs::create_directories(sparse);
  ASSERT_TRUE(util::write_file(sparse / "info.json", ""));
  fs::resize_file(sparse / "info.json", 64 << 20);

  const auto list = run({"list"}, "");
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out.find("big"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("self"), std::string::npos) << list.out;
  const auto check = run({"doctor"}, "");
  for (const char* id : {"big", "sparse"}) {
    EXPECT_NE(check.out.find(std::string("malformed perch record: ") + id +
                             " (info.json is larger than its 1024 KiB cap"),
              std::string::npos)
        << check.out;
  }
  for (const std::string& hook : hooks()) {
    EXPECT_EQ(run({hook}, input_for(hook)).exit_code, 0) << hook;
  }
}

/// vurn run with standard input from `input`, nothing read from it; the
/// exit status and the peak resident memory of that one process.
struct Measured {
  int exit_code = -1;
  long peak_kib = 0;
};
Measured measured_run(const std::vector<std::string>& args, const fs::path& input) {
  const std::string exe = util::to_utf8(test::bin_path("vurn"));
  std::vector<std::string> words{exe};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(input.c_str(), O_RDONLY);
    const int null = ::open("/dev/null", O_WRONLY);
    if (in < 0 || null < 0 || ::dup2(in, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0)
      ::_exit(126);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  Measured m;
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return m;
  m.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  m.peak_kib = usage.ru_maxrss;
  return m;
}

TEST_F(HostileWorld, DeepJsonInTheIdleHookAndAnAlarmFileTakesAFewMiB) {
  const fs::path empty = home() / "empty";
  const fs::path deep = home() / "deep";
  ASSERT_TRUE(util::write_file(empty, ""));
  ASSERT_TRUE(util::write_file(deep, std::string(30 << 20, '[')));
  const fs::path sentinel = common::more_done_file("self-psyche").value();
  fs::remove(sentinel);
  // What the same commands take on empty input is the floor.
  const Measured idle_floor = measured_run({"hook-idle"}, empty);
  const Measured idle = measured_run({"hook-idle"}, deep);
  EXPECT_EQ(idle.exit_code, 0);
  EXPECT_LT(idle.peak_kib - idle_floor.peak_kib, 8 << 10)
      << idle.peak_kib << " KiB against " << idle_floor.peak_kib;
  EXPECT_FALSE(fs::exists(sentinel));

  // An alarm file nested deep within its cap is left as it is, and one past
  // its cap is not read at all.
  const fs::path alarms = common::pulse_file("self").value();
  const Measured alarm_floor = measured_run({"new-alarm", "self", "+5m", "x"}, empty);
  for (const std::size_t size : {std::size_t{5} << 20, std::size_t{10} << 20}) {
    const std::string text(size, '[');
    ASSERT_TRUE(util::write_file(alarms, text));
    const Measured alarm = measured_run({"new-alarm", "self", "+5m", "x"}, empty);
    EXPECT_EQ(alarm.exit_code, 1) << size;
    EXPECT_LT(alarm.peak_kib - alarm_floor.peak_kib, 24 << 10)
        << size << ": " << alarm.peak_kib << " KiB against " << alarm_floor.peak_kib;
    EXPECT_EQ(util::read_file(alarms), text);
  }
  const auto said = run({"new-alarm", "self", "+5m", "x"}, "");
  EXPECT_EQ(said.err, "NEW-ALARM-FAILED: cannot read the alarm file " +
                          util::quoted_text(util::to_utf8(alarms)) +
                          ": File larger than its size cap\n");
  ASSERT_TRUE(util::write_file(alarms, std::string(5 << 20, '[')));
  EXPECT_EQ(run({"new-alarm", "self", "+5m", "x"}, "").err,
            "NEW-ALARM-FAILED: the alarm file " + util::quoted_text(util::to_utf8(alarms)) +
                " is not a JSON array of alarms; it was left as it is\n");
}

}  // namespace
}  // namespace vurn
