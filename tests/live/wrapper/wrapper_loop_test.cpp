// The Psyche wrapper run as its own process against the fake `claude` and
// `tazu`: messages and their markers, the control message, sign-off, the
// loop's ends, the orphan path, pulse recovery and the hand-off to a newer
// installed version. Runs on Linux and under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "live/context_versioning.h"
#include "live/live_home.h"
#include "live/pick_spec.h"
#include "live/wrapper/psyche_turn.h"
#include "live/wrapper/wrapper_loop.h"
#include "live/wrapper_pid_file.h"
#include "msg/delivery.h"
#include "msg/spool.h"
#include "store/agent_ids.h"
#include "store/perches.h"
#include "store/wrapper_state.h"
#include "support/fake_claude.h"
#include "support/run_process.h"
#include "support/streaming_child.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/process_tree.h"
#include "util/spawn.h"
#include "wrapper_world.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::FakeClaude;
using test::FakeClaudeCall;

constexpr const char* kPsycheSession = "11111111-2222-3333-4444-555555555555";
constexpr const char* kTazuSession = "66666666-7777-8888-9999-aaaaaaaaaaaa";

#ifdef _WIN32
constexpr char kPathSep = ';';
#else
constexpr char kPathSep = ':';
#endif

std::string program_name(const FakeClaudeCall& call) {
  return util::to_utf8(util::u8path(call.argv0).stem());
}

bool has_resume(const FakeClaudeCall& call, const std::string& session) {
  const auto& a = call.args;
  for (std::size_t i = 0; i + 1 < a.size(); ++i) {
    if (a[i] == "--resume" && a[i + 1] == session) return true;
  }
  return false;
}

class Wrapper : public test::WrapperWorld {
 protected:
  void SetUp() override {
    WrapperWorld::SetUp();
    if (HasFatalFailure()) return;
    const auto [name, value] = fake.env_entry();
    env.set(name.c_str(), value);
    env.set("PATH", util::to_utf8(fake.bin()) + kPathSep + util::env_utf8("PATH").value_or(""));
  }

  /// The fresh start's answer, naming the Psyche session.
  void script_init(const std::string& session = kPsycheSession) {
    fake.script(json{{"result", "Ready."}, {"session_id", session}}.dump());
  }
  void script_answer(const std::string& result) { fake.script(json{{"result", result}}.dump()); }

  bool wait_calls(std::size_t n, std::chrono::seconds limit = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fake.calls().size() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  /// The rows waiting for `id`, less the context store's notice that `git`
  /// is missing: a fresh start versions the context, and on a machine
  /// without `git` (Wine) that tells the Self so, beside what the wrapper sent.
  std::vector<common::SpooledMessage> waiting(const std::string& id) {
    auto rows = common::peek_all(id, common::vurnery_dir().value())
                    .value_or(std::vector<common::SpooledMessage>{});
    std::erase_if(rows, [](const auto& m) { return m.body == live::GIT_MISSING_WARNING; });
    return rows;
  }

  /// Removes the Psyche's `ready` file. On Windows a process that has it
  /// open at that moment makes the removal fail with a sharing violation,
  /// so it is tried again for a while.
  bool remove_ready() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      std::error_code ec;
      fs::remove(psyche_ready(), ec);
      if (!ec) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  FakeClaude fake;
};

TEST_F(Wrapper, AMessageIsAResumeTurnAndItsMarkersAreDelivered) {
  script_init();
  script_answer(
      "Sure thing.\n<REPLY>pong & \"more\"</REPLY>\n<NOTIFY>heads up</NOTIFY>\n<SHOUT>x</SHOUT>");
  // The sender listens on its own perch in stream mode.
  auto peer = test::StreamingChild::start(test::bin_path("vurn"), {"poll", "peer", "listen"});
  ASSERT_TRUE(peer);
  ASSERT_NO_FATAL_FAILURE(start_wrapper(3600));
  ASSERT_TRUE(wait_for_log("init_session: session=")) << log_text();
  (void)deliver_body("t-psyche", "peer", "ping <1>");

  const auto line = peer->read_line(90s);
  ASSERT_TRUE(line) << log_text();
  EXPECT_EQ(*line, "<EVENT type=\"msg\" from=\"t-psyche\">pong &amp; &quot;more&quot;</EVENT>");
  EXPECT_TRUE(peer->read_lines_until_quiet(500ms).empty()) << "one line, once";
  ASSERT_TRUE(wait_for_log("[TURN] done"));

  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u) << log_text();
  EXPECT_EQ(calls[0].args, live::wrapper::init_session_argv());
  EXPECT_NE(calls[0].input.find("\"t-psyche\""), std::string::npos) << "the standing instructions";
  EXPECT_EQ(calls[1].args, live::wrapper::resume_session_argv(kPsycheSession));
  EXPECT_EQ(calls[1].input, "<EVENT type=\"msg\" from=\"peer\">ping &lt;1&gt;</EVENT>\n");
  for (const auto& call : calls) {
    EXPECT_EQ(program_name(call), "claude");
    EXPECT_EQ(call.env_value("VURN_UNDER_WRAPPER"), std::nullopt);
    EXPECT_EQ(call.env_value("LIVE"), util::to_utf8(test::bin_path("vurn")) + " live");
  }

  // The notification waits for the Self (no listener there), from the Psyche.
  const auto for_self = waiting("t");
  ASSERT_EQ(for_self.size(), 1u);
  EXPECT_EQ(for_self[0].from_id, "t-psyche");
  EXPECT_EQ(for_self[0].body, "heads up");

  // The log holds lengths, never the texts.
  const std::string log = log_text();
  EXPECT_NE(log.find("[MARKER] REPLY to peer: 13 chars"), std::string::npos) << log;
  EXPECT_NE(log.find("[MARKER] NOTIFY to t: 8 chars"), std::string::npos) << log;
  EXPECT_NE(log.find("[MARKER] unknown marker type: SHOUT"), std::string::npos) << log;
  for (const char* body : {"ping", "pong", "heads up"}) {
    EXPECT_EQ(log.find(body), std::string::npos) << body;
  }

  // The fresh start counted the generation and versioned the context.
  const auto status = util::read_file(common::status_dir().value() / "t.json");
  ASSERT_TRUE(status);
  const json s = json::parse(*status);
  EXPECT_EQ(s.value("generation", 0), 1);
  EXPECT_EQ(s.value("session_name", ""), "t-psyche-0");
}

TEST_F(Wrapper, ASelfIdThatFailsTheCheckStartsNothing) {
  script_init();
  const std::vector<std::string> bad_ids{"../t", "", "t psyche", std::string(65, 'a')};
  for (const std::string& id : bad_ids) {
    SCOPED_TRACE(id);
    const auto ran =
        test::run_process(test::bin_path("vurn"), {"_psyche-wrapper", id, "1", "1", "s"});
    EXPECT_EQ(ran.exit_code, 2);
    EXPECT_EQ(ran.err, "invalid agent_id '" + id + "': must match [A-Za-z0-9_-]{1,64}\n");
    EXPECT_EQ(ran.out, "");
  }
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_FALSE(util::exists(log_path()));
  EXPECT_TRUE(util::exists(psyche_ready()));
}

TEST_F(Wrapper, APulseAndACommuneAreAnsweredToTheSelf) {
  script_init();
  script_answer("<REPLY>to the self</REPLY>");
  script_answer("<REPLY>about the commune</REPLY>");
  ASSERT_NO_FATAL_FAILURE(start_wrapper(2));
  ASSERT_TRUE(wait_calls(2)) << log_text();
  (void)deliver_body_anonymous("t-psyche", "COMMUNE (2026-01-01 10:00:00 UTC): working on it");
  ASSERT_TRUE(wait_calls(3)) << log_text();
  ASSERT_TRUE(wait_for_log("[TURN] done", 2));

  const auto calls = fake.calls();
  EXPECT_TRUE(calls[1].input.starts_with("PULSE_TRIGGER (")) << calls[1].input;
  std::vector<std::string> bodies;
  for (const auto& m : waiting("t")) {
    EXPECT_EQ(m.from_id, "t-psyche");
    bodies.push_back(m.body);
  }
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"about the commune", "to the self"})) << log_text();
}

TEST_F(Wrapper, TheControlMessageNeverReachesThePsyche) {
  script_init();
  script_answer("<REPLY>seen</REPLY>");
  ASSERT_NO_FATAL_FAILURE(start_wrapper(3600));
  ASSERT_TRUE(wait_for_log("init_session: session=")) << log_text();
  (void)deliver_body("t-psyche", "t",
                     "FIRE_ECHO_COMMUNE_NOW prior_session=12345678-1234-1234-1234-123456789012 "
                     "forward_to_self=true source=clear");
  ASSERT_TRUE(
      wait_for_log("[FIRE-EC] spawning _echo-commune --force prior_session="
                   "12345678-1234-1234-1234-123456789012 forward_to_self=true source=clear"))
      << log_text();
  // A malformed one and prose that mentions the token are ordinary messages.
  (void)deliver_body("t-psyche", "t", "what does FIRE_ECHO_COMMUNE_NOW do?");
  ASSERT_TRUE(wait_calls(2)) << log_text();
  ASSERT_TRUE(wait_for_log("[TURN] done"));
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].input.find("prior_session"), std::string::npos);
  EXPECT_NE(calls[1].input.find("what does FIRE_ECHO_COMMUNE_NOW do?"), std::string::npos);
  EXPECT_EQ(log_count("[FIRE-EC] received"), 1u);
}

TEST_F(Wrapper, SignoffEndsTheLoopAfterOneFinalTurnAndAnOldOneDoesNot) {
  // A sign-off left from an earlier Psyche waits in the spool.
  ASSERT_TRUE(
      common::spool_message("t-psyche", "",
                            "<EVENT type=\"init_signoff\" timestamp=\"2026-01-01 09:00:00 UTC\">"
                            "Signoff initiated by Self</EVENT>",
                            common::vurnery_dir().value()));
  script_init();
  script_answer("<REPLY>still here</REPLY>");
  script_answer("Saved. <NOTIFY>goodbye</NOTIFY>");
  ASSERT_NO_FATAL_FAILURE(start_wrapper(3600));
  ASSERT_TRUE(wait_for_log("drain_stale_init_signoffs: discarded 1")) << log_text();
  (void)deliver_body("t-psyche", "peer", "are you there?");
  ASSERT_TRUE(wait_calls(2)) << log_text();
  ASSERT_TRUE(wait_for_log("poll iteration 2 starting"));
  ASSERT_TRUE(wait_inner_poll());

  const auto signoff = test::run_process(test::bin_path("vurn"), {"live", "signoff", "t"});
  EXPECT_EQ(signoff.exit_code, 0) << signoff.out << signoff.err;
  const auto code = wait_wrapper(60s);
  ASSERT_EQ(code, std::optional<std::int32_t>(0)) << log_text();

  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u) << log_text();
  EXPECT_NE(calls[1].input.find("are you there?"), std::string::npos);
  EXPECT_EQ(calls[1].input.find("init_signoff"), std::string::npos)
      << "the old sign-off was dropped";
  EXPECT_TRUE(calls[2].input.starts_with("<EVENT type=\"init_signoff\"")) << calls[2].input;
  EXPECT_TRUE(has_resume(calls[2], kPsycheSession));
  // Within the iteration the sign-off arrived in, and the perch soft-stopped.
  EXPECT_EQ(log_count("poll iteration "), 2u) << log_text();
  EXPECT_EQ(log_count("final session done, stopping"), 1u);
  EXPECT_FALSE(util::exists(psyche_ready()));
  EXPECT_TRUE(util::exists(psyche_dir() / "info.json"));
  bool told_self = false;
  for (const auto& m : waiting("t")) told_self |= m.body == "goodbye";
  EXPECT_TRUE(told_self);
}

TEST_F(Wrapper, EmptyPollsEndTheLoopOnlyThreeInARow) {
  script_init();
  script_answer("<REPLY>ok</REPLY>");
  ASSERT_NO_FATAL_FAILURE(start_wrapper(3600));
  ASSERT_TRUE(wait_for_log("init_session: session=")) << log_text();
  ASSERT_NO_FATAL_FAILURE(kill_inner_poll());
  ASSERT_TRUE(wait_for_log("consecutive_empty=1/3"));
  ASSERT_NO_FATAL_FAILURE(kill_inner_poll());
  ASSERT_TRUE(wait_for_log("consecutive_empty=2/3"));
  // A delivery sets the count back.
  (void)deliver_body("t-psyche", "peer", "hello");
  ASSERT_TRUE(wait_for_log("[TURN] done")) << log_text();
  for (int n = 1; n <= 3; ++n) {
    ASSERT_NO_FATAL_FAILURE(kill_inner_poll());
    ASSERT_TRUE(wait_for_log("consecutive_empty=" + std::to_string(n) + "/3", n == 3 ? 1 : 2))
        << log_text();
  }
  ASSERT_EQ(wait_wrapper(), std::optional<std::int32_t>(0)) << log_text();
  EXPECT_EQ(log_count("exiting loop as safety backstop"), 1u);
  EXPECT_FALSE(util::exists(psyche_ready())) << "cleaned up";
}

TEST_F(Wrapper, ARemovedReadyFileEndsTheLoop) {
  script_init();
  ASSERT_NO_FATAL_FAILURE(start_wrapper(3600));
  ASSERT_TRUE(wait_for_log("init_session: session=")) << log_text();
  ASSERT_TRUE(wait_listening());
  ASSERT_TRUE(remove_ready());
  ASSERT_NO_FATAL_FAILURE(kill_inner_poll());
  ASSERT_EQ(wait_wrapper(), std::optional<std::int32_t>(0)) << log_text();
  EXPECT_EQ(log_count("ready file gone after empty poll, exiting"), 1u) << log_text();
  EXPECT_EQ(fake.calls().size(), 1u);
}

TEST_F(Wrapper, AnOrphanedSelfSignsOffAndStops) {
  script_init();
  script_answer("<REPLY>ok</REPLY>");
  ASSERT_NO_FATAL_FAILURE(start_wrapper(3600));
  ASSERT_TRUE(wait_for_log("init_session: session=")) << log_text();
  // The Self's Claude Code process goes away while the poll listens; the
  // next iteration notices.
  ASSERT_TRUE(wait_inner_poll());
  const std::uint32_t self_pid = self_parent->pid();
  self_parent.reset();
  // Under Wine an ended process can still be opened for a moment after its
  // handle signalled; the wrapper must see it gone, as the test does.
  const auto gone_by = std::chrono::steady_clock::now() + 10s;
  while (util::is_process_alive(self_pid) && std::chrono::steady_clock::now() < gone_by) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(util::is_process_alive(self_pid));
  (void)deliver_body("t-psyche", "peer", "wake up");
  ASSERT_EQ(wait_wrapper(), std::optional<std::int32_t>(0)) << log_text();

  const std::string log = log_text();
  const std::vector<std::string> order = {
      "[ECHO-FIRE] orphan-path: spawning _echo-commune --force (no timeout)",
      "[ECHO-FIRE] orphan-path: exit=",
      "Self parent session is gone (orphan detected via parent_pid), triggering INIT_SIGNOFF",
      "Self parent confirmed gone after grace period, proceeding with INIT_SIGNOFF",
      "orphan confirmed, breaking inner-poll loop",
  };
  std::size_t at = 0;
  for (const auto& line : order) {
    const auto found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  // The envelope went to the Psyche perch, where no poll took it any more.
  const auto left = waiting("t-psyche");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].body.starts_with("<EVENT type=\"init_signoff\" timestamp=\""))
      << left[0].body;
  EXPECT_TRUE(left[0].body.ends_with("\">Signoff initiated by Self</EVENT>")) << left[0].body;
  EXPECT_EQ(fake.calls().size(), 2u);

  // Signed off as `live signoff` signs off: out of service, so offline, and
  // the picker offers the agent again.
  EXPECT_FALSE(util::exists(common::ready_file("t").value()));
  EXPECT_FALSE(common::is_perch_online("t"));
  EXPECT_EQ(live::build_pick_spec("t")["live"], false);
  const test::TempDir repo;
  common::bump_at(repo.path() / common::agent_ids_path(), "t", common::BumpKind::Start);
  const test::CwdGuard in(repo.path());
  EXPECT_EQ(live::build_pick_spec(std::nullopt), live::build_auto_spec("t"));
}

TEST_F(Wrapper, APulseWithoutAnAnswerRecoversThroughTazu) {
  script_init();
  fake.script(R"({"is_error": true, "result": "API Error: 529 overloaded"})");
  fake.script(R"({"stdout": ""})");
  script_init(kTazuSession);
  script_answer("<NOTIFY>recovered</NOTIFY>");
  script_answer("<NOTIFY>still fine</NOTIFY>");
  ASSERT_NO_FATAL_FAILURE(start_wrapper(2));
  ASSERT_TRUE(wait_calls(6)) << log_text();
  ASSERT_TRUE(wait_for_log("[TURN] done", 2)) << log_text();

  const auto calls = fake.calls();
  const std::vector<std::string> programs = {"claude", "claude", "claude", "tazu", "tazu", "tazu"};
  for (std::size_t i = 0; i < programs.size(); ++i) {
    EXPECT_EQ(program_name(calls[i]), programs[i]) << i;
  }
  EXPECT_TRUE(has_resume(calls[1], kPsycheSession));
  EXPECT_TRUE(has_resume(calls[2], kPsycheSession)) << "stage 1 retries the same turn";
  EXPECT_EQ(calls[3].args, live::wrapper::init_session_argv()) << "stage 2 starts fresh";
  EXPECT_TRUE(has_resume(calls[4], kTazuSession));
  EXPECT_TRUE(has_resume(calls[5], kTazuSession)) << "tazu from then on";
  EXPECT_TRUE(calls[5].input.starts_with("PULSE_TRIGGER ("));
  EXPECT_EQ(log_count("[RECOVERY] stage 2 succeeded: cli_binary=tazu from now on"), 1u);

  const auto status = util::read_file(common::status_dir().value() / "t.json");
  ASSERT_TRUE(status);
  EXPECT_EQ(json::parse(*status).value("generation", 0), 2) << "the fresh session is a generation";
}

// ---- an agent that does not answer ------------------------------------------

TEST_F(Wrapper, AHungOrFailingAgentLeavesTheWrapperRunning) {
  script_init();
  fake.script(R"({"delay_ms": 60000, "result": "far too late"})");
  fake.script(R"({"is_error": true, "result": "API Error: 529"})");
  script_answer("<REPLY>back</REPLY>");
  // In this process, with a short turn limit.
  live::wrapper::WrapperConfig config;
  config.self_id = "t";
  config.period = 3600;
  config.gen = 1;
  config.session_name = "t-psyche-0";
  config.exe = test::bin_path("vurn");
  config.turn_timeout = 3s;
  std::optional<live::wrapper::WrapperEnd> ended;
  std::thread loop([&] { ended = live::wrapper::run_psyche_wrapper(config); });
  // However the test ends, the loop ends with it.
  struct Join {
    Wrapper& world;
    std::thread& loop;
    ~Join() {
      std::error_code ec;
      while (loop.joinable()) {
        fs::remove(world.psyche_ready(), ec);
        if (const auto pid = world.inner_poll()) util::kill_process(*pid);
        if (world.log_count("wrapper stopped after") > 0) loop.join();
        else std::this_thread::sleep_for(50ms);
      }
    }
  } join{*this, loop};

  ASSERT_TRUE(wait_for_log("init_session: session=")) << log_text();
  (void)deliver_body("t-psyche", "peer", "one");
  ASSERT_TRUE(wait_for_log("[TURN] no answer via claude: timed out")) << log_text();
  (void)deliver_body("t-psyche", "peer", "two");
  ASSERT_TRUE(wait_for_log("[TURN] no answer via claude: no result")) << log_text();
  (void)deliver_body("t-psyche", "peer", "three");
  ASSERT_TRUE(wait_for_log("[MARKER] REPLY to peer: 4 chars")) << log_text();

  // The hung agent was ended, not left behind.
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 4u);
  const auto record = util::read_file(fake.bin().parent_path() / "call-1" / "record.json");
  ASSERT_TRUE(record);
  const auto hung_pid = json::parse(*record).value("pid", 0u);
  ASSERT_NE(hung_pid, 0u);
  EXPECT_FALSE(util::is_process_alive(hung_pid));

  ASSERT_TRUE(wait_listening());
  ASSERT_TRUE(remove_ready());
  ASSERT_NO_FATAL_FAILURE(kill_inner_poll()) << log_text();
  ASSERT_TRUE(wait_for_log("wrapper stopped after")) << log_text();
  loop.join();
  EXPECT_EQ(ended, std::optional<live::wrapper::WrapperEnd>(live::wrapper::WrapperEnd::stopped));
}

// ---- hand-off to a newer installed version -----------------------------------

class WrapperHandoff : public Wrapper {
 protected:
  fs::path version_dir(const std::string& v) const {
    return config_dir() / "plugins" / "cache" / "dornik" / "vorq" / v;
  }
  fs::path install(const std::string& version) const {
    const fs::path folder = version_dir(version);
    fs::create_directories(folder);
    const fs::path src = test::bin_path("vurn");
    for (const auto& e : fs::directory_iterator(src.parent_path())) {
      if (e.path().extension() == ".dll") fs::copy_file(e.path(), folder / e.path().filename());
    }
    fs::copy_file(src, folder / src.filename());
    return folder / src.filename();
  }
  void point_manifest_at(const std::string& version) const {
    const json manifest = {
        {"version", 2},
        {"plugins",
         {{"vorq@dornik", json::array({{{"installPath", util::to_utf8(version_dir(version))}}})}}}};
    fs::create_directories(config_dir() / "plugins");
    ASSERT_TRUE(util::atomic_write_string(config_dir() / "plugins" / "installed_plugins.json",
                                          manifest.dump()));
  }
};

TEST_F(WrapperHandoff, ANewerVersionTakesOverTheSameSessionWithoutLosingAMessage) {
  constexpr int kMessages = 12;
  script_init();
  for (int i = 0; i < kMessages + 4; ++i) script_answer("noted");
  const fs::path old_exe = install("1.10.0");
  ASSERT_NO_FATAL_FAILURE(point_manifest_at("1.10.0"));
  ASSERT_NO_FATAL_FAILURE(start_wrapper(3600, old_exe));
  const std::uint32_t old_pid = wrapper->pid();
  ASSERT_TRUE(
      util::atomic_write_string(common::wrapper_pid_file("t").value(), std::to_string(old_pid)));
  ASSERT_TRUE(wait_for_log("init_session: session=")) << log_text();

  // Messages go out one after another while the newer version arrives, and
  // some after it is in place: the inner poll under the wrapper leaves the
  // hand-off to the wrapper's next iteration, so a message must wake it once
  // the newer version is there (copying the executable may take longer on a
  // loaded machine than the first messages do).
  const auto send = [&](int i) {
    (void)deliver_body("t-psyche", "peer", "m-" + std::to_string(i) + ".");
    std::this_thread::sleep_for(150ms);
  };
  std::thread sender([&] {
    for (int i = 0; i < kMessages / 2; ++i) send(i);
  });
  std::this_thread::sleep_for(500ms);
  (void)install("1.10.1");
  point_manifest_at("1.10.1");
  sender.join();
  ASSERT_FALSE(HasFatalFailure());
  for (int i = kMessages / 2; i < kMessages; ++i) send(i);

  EXPECT_EQ(wait_wrapper(), std::optional<std::int32_t>(0)) << log_text();
  ASSERT_TRUE(wait_for_log("HANDOFF: skipping init_session, rehydrated from wrapper-state.json"))
      << log_text();
  const auto successor = live::read_wrapper_pid("t");
  ASSERT_TRUE(successor);
  EXPECT_NE(*successor, old_pid);
  EXPECT_TRUE(util::is_process_alive(*successor));
  other_wrapper = successor;
  // The old process is gone: its own handle saw it end (on Windows the pid
  // stays open while this test holds that handle, so it is not asked by pid).
  EXPECT_TRUE(wrapper->exit_code().has_value());

  // Every message reached the Psyche exactly once, all in the one session.
  std::multiset<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    seen.clear();
    for (const auto& call : fake.calls()) {
      for (int i = 0; i < kMessages; ++i) {
        const std::string m = "m-" + std::to_string(i) + ".";
        if (call.input.find(m) != std::string::npos) seen.insert(m);
      }
    }
    if (seen.size() >= kMessages) break;
    std::this_thread::sleep_for(50ms);
  }
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(seen.count("m-" + std::to_string(i) + "."), 1u) << i << "\n" << log_text();
  }
  const auto calls = fake.calls();
  std::size_t fresh = 0;
  for (const auto& call : calls) {
    if (call.args == live::wrapper::init_session_argv()) ++fresh;
    else EXPECT_TRUE(has_resume(call, kPsycheSession));
  }
  EXPECT_EQ(fresh, 1u) << "no second fresh start";
  EXPECT_TRUE(util::exists(psyche_ready()));
  EXPECT_FALSE(util::exists(psyche_dir() / "wrapper-state.json")) << "read and deleted";
}

}  // namespace
}  // namespace vurn
