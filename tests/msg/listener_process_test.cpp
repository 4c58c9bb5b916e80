/*
 * Tests how a running process is judged to be a perch's listener. There are checks on the program
 * name, checks on the command line for poll, ring and ask, and judge_perch_listener,
 * end_perch_listeners and polls_of run against real child processes. The PerchListenerJudge
 * fixture writes a perch record and a registry row holding chosen pids, which drives each verdict.
 * A ListenerVerdict holds either the listener's pid or a refusal message. Stopping ends only a
 * process that the judge accepts, so other perches' polls and unrelated programs stay alive.
 */
#include "msg/listener_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "msg/perch_stop.h"
#include "msg/registry.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "support/eventually.h"
#include "support/poll_registered.h"
#include "support/streaming_child.h"
#include "support/test_child.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"
#include "util/process_info.h"
#include "util/process_tree.h"

namespace vurn::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::bin_path;

// The prefix "vurn" must match at the very start of the name, in any case: "myvurn.exe" fails and
// so does the shorter "vur".
TEST(VurnProcessName, PrefixInAnyCaseWithOrWithoutExe) {
  struct Case {
    const char* name;
    bool vurn;
  };
  for (const Case& c : std::vector<Case>{{"vurn", true},
                                         {"vurn.exe", true},
                                         {"VURN.EXE", true},
                                         {"Vurn-1.10.0.exe", true},
                                         {"vur", false},
                                         {"", false},
                                         {"bash", false},
                                         {"myvurn.exe", false},
                                         {"claude.exe", false}}) {
    EXPECT_EQ(is_vurn_process_name(c.name), c.vurn) << c.name;
  }
}

// Only the first operand after "poll" counts as the id. Options that take values, such as
// "--timeout 50" and "--session-id beta", are passed over together with their value. So
// "--session-id alpha beta" is a poll of beta, and "poll beta alpha" is not a poll of alpha.
TEST(PollCommandLine, OnlyAVurnPollWhoseIdIsThisPerch) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool poll_for_alpha;
  };
  const std::vector<Case> cases = {
      {"vurn", {"/opt/vurn", "poll", "alpha"}, true},
      {"vurn.exe", {"C:\\p\\vurn.exe", "poll", "alpha", "listen", "--live"}, true},
      {"vurn", {"vurn", "poll", "--once", "--timeout", "50", "alpha"}, true},
      {"vurn", {"vurn", "poll", "--session-id", "beta", "alpha"}, true},
      {"vurn", {"vurn", "poll", "--pulse-interval", "9", "--psyche", "alpha", "listen"}, true},
      {"vurn", {"vurn", "poll", "--timeout=50", "alpha"}, true},
      {"vurn", {"vurn", "poll", "--", "alpha"}, true},
      // Another perch's listener, or not a listener at all.
      {"vurn", {"vurn", "poll", "beta"}, false},
      {"vurn", {"vurn", "poll", "alpha-psyche"}, false},
      {"vurn", {"vurn", "poll", "--session-id", "alpha", "beta"}, false},
      {"vurn", {"vurn", "poll", "beta", "alpha"}, false},
      {"vurn", {"vurn", "send", "alpha"}, false},
      {"vurn", {"vurn", "ring", "beta", "alpha"}, false},
      {"vurn", {"vurn", "poll"}, false},
      {"vurn", {"vurn", "poll", "--once"}, false},
      {"vurn", {"vurn"}, false},
      {"vurn", {}, false},
      // Programs whose arguments look right but which are no vurn.
      {"bash", {"vurn", "poll", "alpha"}, false},
      {"myvurn", {"myvurn", "poll", "alpha"}, false},
  };
  for (const Case& c : cases) {
    // Brackets around each argument make empty arguments visible in a failure message.
    std::string shown = c.name;
    for (const auto& a : c.args) shown += " [" + a + "]";
    EXPECT_EQ(is_poll_for(c.name, c.args, "alpha"), c.poll_for_alpha) << shown;
  }
  // Where the file system ignores case, "ALPHA" is the same perch.
  const std::vector<std::string> upper = {"vurn", "poll", "ALPHA"};
  // The expected result follows perch_ids_ignore_case(), so this one case holds on both kinds of
  // file system.
  EXPECT_EQ(is_poll_for("vurn", upper, "alpha"), perch_ids_ignore_case());
}

// For ring and ask, the second operand is the perch being waited on. "ring beta alpha" waits on
// alpha, while "ring alpha beta" targets alpha and waits on beta.
TEST(ListenerCommandLine, APollOfThePerchOrARingWaitingOnIt) {
  struct Case {
    std::vector<std::string> args;
    bool listener_of_alpha;
  };
  const std::vector<Case> cases = {
      {{"vurn", "poll", "alpha"}, true},
      {{"vurn", "poll", "--once", "alpha", "listen"}, true},
      {{"vurn", "ring", "beta", "alpha"}, true},
      {{"vurn", "ask", "beta", "alpha"}, true},
      // Without FROM a ring waits on its session's own perch, which its
      // arguments do not tell.
      {{"vurn", "ring", "beta"}, true},
      {{"vurn", "ring", "alpha", "beta"}, false},
      {{"vurn", "poll", "beta"}, false},
      {{"vurn", "send", "alpha"}, false},
      {{"vurn", "ring"}, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " [" + a + "]";
    EXPECT_EQ(is_listener_for("vurn", c.args, "alpha"), c.listener_of_alpha) << shown;
  }
  // The vurn name check applies to ring just as it does to poll.
  EXPECT_FALSE(
      is_listener_for("bash", std::vector<std::string>{"vurn", "ring", "b", "alpha"}, "alpha"));
}

// A perch record and registry row made to measure, and real processes for
// them to name.
class PerchListenerJudge : public test::TempHomeTest {
 protected:
  static fs::path root() { return vurnery_dir().value(); }

  // Writes a Listener-state record whose pid may be a number or text such as "BUSY". A second call
  // for the same id overwrites the first.
  static void record(const std::string& id, PidValue pid) {
    const fs::path dir = perch_dir(id).value();
    fs::create_directories(dir);
    InfoJson info =
        InfoJson::make(id, "listen", 0, "", PerchState::Listener, std::nullopt, std::nullopt);
    info.pid = std::move(pid);
    ASSERT_TRUE(write_info(dir, info));
  }
  // INSERT OR REPLACE lets a later call change the pid of an existing row. The address is a
  // placeholder that no test connects to.
  static void row(const std::string& id, std::uint32_t pid) {
    auto db = registry_open(root());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute(
        "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)",
        {id, "127.0.0.1:9", pid, "now"}));
  }

  /// `vurn poll <id>`, once its listener is registered.
  std::unique_ptr<test::StreamingChild> start_poll(const std::string& id) {
    auto child = test::StreamingChild::start(bin_path("vurn"), {"poll", id});
    if (!child) return nullptr;
    // Returns null rather than failing here, so each caller's ASSERT_TRUE stops the test.
    if (!test::poll_registered(*child, id, 30s)) {
      ADD_FAILURE() << "poll did not register: " << child->err_text();
      return nullptr;
    }
    return child;
  }

  /// A child only being started shows its parent's name for a moment.
  static void wait_until_started(std::uint32_t pid, const fs::path& exe) {
    (void)test::eventually(
        30s, [&] { return util::process_name(pid) == util::to_utf8(exe.filename()); });
  }

  // Copies chain_helper under a new name, using this test binary's own extension. The running copy
  // then shows that name while acting as the helper.
  fs::path copy_helper(const std::string& name) {
    fs::path p = bin_dir_.path() / util::u8path(name);
    p += util::current_exe().extension();
    fs::copy_file(bin_path("chain_helper"), p);
    return p;
  }
  // Holds the renamed helper copies for as long as the fixture lives.
  test::TempDir bin_dir_;
};

TEST_F(PerchListenerJudge, EndsOnlyTheRunningPollOfThisPerch) {
  auto alpha = start_poll("alpha");
  ASSERT_TRUE(alpha);
  const std::uint32_t pid = alpha->pid();

  // Another perch whose record and row name alpha's listener.
  record("beta", PidValue::number(pid));
  row("beta", pid);
  const ListenerVerdict beta = judge_perch_listener("beta", root());
  EXPECT_EQ(beta.listener, std::nullopt);
  ASSERT_TRUE(beta.refusal);
  EXPECT_NE(beta.refusal->find("pid " + std::to_string(pid) + " is not this perch's listener"),
            std::string::npos)
      << *beta.refusal;
  // Stopping beta's listeners ends no process of another perch.
  const StopReport beta_stop = end_perch_listeners("beta");
  // A refused verdict leads to no stop at all: nothing is ended or killed, and alpha's poll keeps
  // running.
  EXPECT_TRUE(beta_stop.ended.empty() && beta_stop.killed.empty());
  EXPECT_TRUE(util::is_process_alive(pid));

  const ListenerVerdict own = judge_perch_listener("alpha", root());
  EXPECT_EQ(own.refusal, std::nullopt);
  EXPECT_EQ(own.listener, pid);
  // Asked to stop, the poll ends through its release path (exit 0).
  const StopReport alpha_stop = end_perch_listeners("alpha");
  // The poll leaves on request, so its pid appears in ended and failure stays empty.
  EXPECT_EQ(alpha_stop.ended, std::vector<std::uint32_t>{pid});
  EXPECT_EQ(alpha_stop.failure, std::nullopt);
  EXPECT_EQ(alpha->wait(), 0);
}

// The agreement is checked before the process is looked at, so any two
// running processes serve.
TEST_F(PerchListenerJudge, RecordAndRegistryMustAgree) {
  // These processes only need to be alive. The verdict fails on the disagreement between record
  // and row.
  auto first = test::TestChild::start(bin_path("chain_helper"), {"--sleep", "120"});
  auto second = test::TestChild::start(bin_path("chain_helper"), {"--sleep", "120"});
  ASSERT_TRUE(first && second);
  const std::uint32_t a = first->pid();
  const std::uint32_t b = second->pid();

  struct Case {
    const char* what;
    PidValue recorded;
    std::optional<std::uint32_t> registered;
    std::string says;
  };
  // The message names whichever of the two pids is a running process. That is a when the record
  // names it, and b when the record holds text or a pid that is gone.
  const std::vector<Case> cases = {
      {"the row names another process", PidValue::number(a), b,
       "pid " + std::to_string(a) + " is not this perch's listener: the registry row names pid " +
           std::to_string(b)},
      {"no row at all", PidValue::number(a), std::nullopt,
       "pid " + std::to_string(a) + " is not this perch's listener: no registry row names it"},
      {"the record holds no process", PidValue::text("BUSY"), b,
       "pid " + std::to_string(b) +
           " is not this perch's listener: the perch record names no process"},
      {"the record names a process that is gone", PidValue::number(2147483000u), b,
       "pid " + std::to_string(b) +
           " is not this perch's listener: the perch record names pid 2147483000"},
  };
  for (const Case& c : cases) {
    (void)unregister("gamma", root());
    record("gamma", c.recorded);
    if (c.registered) row("gamma", *c.registered);
    const ListenerVerdict v = judge_perch_listener("gamma", root());
    EXPECT_EQ(v.listener, std::nullopt) << c.what;
    EXPECT_EQ(v.refusal, c.says) << c.what;
  }
  // None of the refusals ended either helper.
  EXPECT_TRUE(util::is_process_alive(a));
  EXPECT_TRUE(util::is_process_alive(b));
}

TEST_F(PerchListenerJudge, LeavesOtherProgramsAndThisProcessAlone) {
  // A program whose name begins with "vurn", a vurn-named program started
  // with another perch's poll arguments, and any other program.
  struct Case {
    const char* what;
    fs::path exe;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"a vurn-named program", copy_helper("vurn-lookalike"), {"--sleep", "120"}},
      {"another program", bin_path("chain_helper"), {"--sleep", "120"}},
  };
  for (const Case& c : cases) {
    auto child = test::TestChild::start(c.exe, c.args);
    ASSERT_TRUE(child) << c.what;
    // Judging too early would read this test's name instead of the child's.
    wait_until_started(child->pid(), c.exe);
    record("alpha", PidValue::number(child->pid()));
    row("alpha", child->pid());
    const ListenerVerdict v = judge_perch_listener("alpha", root());
    EXPECT_EQ(v.listener, std::nullopt) << c.what;
    ASSERT_TRUE(v.refusal) << c.what;
    // The vurn-named copy passes the name check but has no poll arguments, so it gets the same
    // refusal as the other program.
    EXPECT_NE(v.refusal->find("not a vurn poll for this id"), std::string::npos) << *v.refusal;
    EXPECT_TRUE(util::is_process_alive(child->pid())) << c.what;
  }

  // The test process itself gets its own refusal, naming its pid as this process.
  const std::uint32_t self = util::current_pid();
  record("alpha", PidValue::number(self));
  row("alpha", self);
  EXPECT_EQ(judge_perch_listener("alpha", root()).refusal,
            "pid " + std::to_string(self) + " is this process");
}

// Every poll of the id is found, however many run, but only those of this
// data home: the same id under another VORQ_HOME is another perch.
TEST_F(PerchListenerJudge, PollsOfAnIdAreEveryPollOfItInThisDataHome) {
  auto first = start_poll("alpha");
  auto second = start_poll("alpha");
  auto other_perch = start_poll("beta");
  ASSERT_TRUE(first && second && other_perch);
  test::TempDir elsewhere;
  std::unique_ptr<test::StreamingChild> foreign;
  {
    // EnvGuard restores VORQ_HOME when the block ends, so only the foreign poll uses the other
    // data home.
    test::EnvGuard guard;
    guard.set("VORQ_HOME", util::to_utf8(elsewhere.path()));
    foreign = test::StreamingChild::start(bin_path("vurn"), {"poll", "alpha"});
    ASSERT_TRUE(foreign);
    ASSERT_TRUE(test::poll_registered(*foreign, "alpha", 30s)) << foreign->err_text();
  }
  std::vector<std::uint32_t> expected{first->pid(), second->pid()};
  // polls_of gives pids in ascending order, so the expected list is sorted to match.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(polls_of("alpha", root()), expected);
  EXPECT_EQ(polls_of("beta", root()), std::vector<std::uint32_t>{other_perch->pid()});
  // Under the other home's root, only the foreign poll counts as a poll of alpha.
  EXPECT_EQ(polls_of("alpha", vurnery_path(elsewhere.path())),
            std::vector<std::uint32_t>{foreign->pid()});
}

TEST_F(PerchListenerJudge, NothingRecordedThatRunsIsNothingToSay) {
  // An unknown id gives no refusal, and judging it creates neither the perch directory nor the
  // registry file.
  EXPECT_EQ(judge_perch_listener("ghost", root()).refusal, std::nullopt);
  EXPECT_FALSE(util::exists(root() / "ghost"));
  EXPECT_FALSE(util::exists(root() / ".registry"));

  record("alpha", PidValue::text("BUSY"));
  // A record holding "BUSY" names no process, so there is nothing to accept or refuse.
  const ListenerVerdict busy = judge_perch_listener("alpha", root());
  EXPECT_EQ(busy.listener, std::nullopt);
  EXPECT_EQ(busy.refusal, std::nullopt);

  // Far above any pid in use: recorded, registered, and not running.
  record("alpha", PidValue::number(2147483000u));
  row("alpha", 2147483000u);
  // Record and row agree on a pid that is not running. Unlike the mismatched cases above, this
  // yields no refusal.
  const ListenerVerdict gone = judge_perch_listener("alpha", root());
  EXPECT_EQ(gone.listener, std::nullopt);
  EXPECT_EQ(gone.refusal, std::nullopt);
}

}  // namespace
}  // namespace vurn::common
