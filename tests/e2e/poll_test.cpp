// The built `poll`, `setup` and `ring` as their callers see them: event lines
// on a running stream, the perch record and registry around a run, the spool
// hand-out, the hand-off to a newer installed version, and load.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/listener.h"
#include "common/process_tree.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/types.h"
#include "common/vurnery.h"
#include "support/run_process.h"
#include "support/streaming_child.h"
#include "support/test_child.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/path.h"
#include "vurn/send.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::bin_path;
using test::run_process;
using test::StreamingChild;

/// Generous: a process start under Wine can take a few seconds.
constexpr auto kStartLimit = 30s;
constexpr auto kLineLimit = 20s;

class Poll : public test::TempHomeTest {
 protected:
  static fs::path root() { return common::vurnery_dir().value(); }

  /// Starts `vurn poll <args>` and waits until its listener is registered.
  std::unique_ptr<StreamingChild> start_poll(const std::vector<std::string>& args) {
    std::vector<std::string> full{"poll"};
    full.insert(full.end(), args.begin(), args.end());
    auto child = StreamingChild::start(bin_path("vurn"), full);
    if (!child) {
      ADD_FAILURE() << "vurn did not start";
      return nullptr;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (common::lookup_pid(args.front(), root()) != child->pid()) {
      if (std::chrono::steady_clock::now() > deadline || child->output_ended()) {
        ADD_FAILURE() << "poll did not register; stderr: " << child->err_text();
        return child;
      }
      std::this_thread::sleep_for(5ms);
    }
    return child;
  }

  static std::optional<common::InfoJson> record(const std::string& id) {
    return common::read_info(common::perch_dir(id).value());
  }
  static bool is_busy(const std::string& id) {
    const auto r = record(id);
    return r && r->pid.as_text() && *r->pid.as_text() == "BUSY";
  }
};

TEST_F(Poll, EachDeliveryIsOneLineAsItArrives) {
  auto poll = start_poll({"alpha"});
  ASSERT_TRUE(poll);
  struct Case {
    const char* what;
    std::string sender;
    std::string body;
    std::string line;
  } cases[] = {
      {"named sender", "foo-psyche", "hello", R"(<EVENT type="msg" from="foo-psyche">hello</EVENT>)"},
      {"no sender", "", "hello world", R"(<EVENT type="msg" from="">hello world</EVENT>)"},
      {"quote in sender", "a\"b", "x", R"(<EVENT type="msg" from="a&quot;b">x</EVENT>)"},
      {"body escaped", "s", "a&b<c>d\"e\nf</EVENT>",
       R"(<EVENT type="msg" from="s">a&amp;b&lt;c&gt;d&quot;e<br>f&lt;/EVENT&gt;</EVENT>)"},
      {"typed envelope unchanged", "x",
       R"(<EVENT type="echo_commune" from="x" timestamp="t">hello</EVENT>)",
       R"(<EVENT type="echo_commune" from="x" timestamp="t">hello</EVENT>)"},
      {"pulse body unwrapped", "", "PULSE_TRIGGER (2026-05-13T07:42:25Z)",
       "PULSE_TRIGGER (2026-05-13T07:42:25Z)"},
  };
  for (const auto& c : cases) {
    const auto outcome = deliver_body("alpha", c.sender, c.body);
    EXPECT_EQ(outcome.road, DeliveryOutcome::Road::listener) << c.what;
    EXPECT_EQ(poll->read_line(kLineLimit), c.line) << c.what;
  }
  EXPECT_EQ(record("alpha")->pid.as_number(), poll->pid());
  EXPECT_EQ(poll->err_text(), "");
}

TEST_F(Poll, StartWritesTheRecordAndReadyFile) {
  struct Case {
    std::vector<std::string> flags;
    common::PerchState state;
    bool has_cwd;
  } cases[] = {
      {{}, common::PerchState::Listener, false},
      {{"--live"}, common::PerchState::Live, true},
      {{"--psyche"}, common::PerchState::Psyche, false},
      {{"--live", "--psyche"}, common::PerchState::Psyche, false},
      {{"--setup"}, common::PerchState::Listener, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"poll", "p", "inbox", "--pulse-interval", "0",
                                  "--session-id", "11111111-2222-4333-8444-555555555555"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const auto r = run_process(bin_path("vurn"), args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("PULSE_TRIGGER (")) << r.out;
    const auto info = record("p");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->vurn_id, "p");
    EXPECT_EQ(info->mode, "inbox");
    EXPECT_EQ(info->state, c.state) << common::perch_state_display(c.state);
    EXPECT_EQ(info->session_id, "11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(info->cwd.has_value(), c.has_cwd);
    if (c.has_cwd) {
      EXPECT_EQ(*info->cwd, common::to_forward_slashes(fs::current_path()));
    }
    EXPECT_TRUE(is_busy("p"));  // released on the way out
    EXPECT_TRUE(util::exists(common::ready_file("p").value()));
    EXPECT_FALSE(common::lookup_address("p", root()));
  }
}

TEST_F(Poll, SessionIdIsKeptAcrossPollsOrMadeFresh) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  ASSERT_EQ(run_process(bin_path("vurn"), {"poll", "s", "--pulse-interval", "0"}).exit_code, 0);
  const std::string first = record("s")->session_id;
  EXPECT_TRUE(std::regex_match(first, uuid)) << first;
  ASSERT_EQ(run_process(bin_path("vurn"), {"poll", "s", "--pulse-interval", "0"}).exit_code, 0);
  EXPECT_EQ(record("s")->session_id, first);
  ASSERT_EQ(run_process(bin_path("vurn"), {"poll", "t", "--pulse-interval", "0"}).exit_code, 0);
  EXPECT_NE(record("t")->session_id, first);
}

TEST_F(Poll, OnceExitsAfterItsFirstEventAndLeavesThePerchBusy) {
  auto poll = start_poll({"alpha", "--once"});
  ASSERT_TRUE(poll);
  deliver_body("alpha", "bob", "first");
  EXPECT_EQ(poll->read_line(kLineLimit), R"(<EVENT type="msg" from="bob">first</EVENT>)");
  EXPECT_EQ(poll->wait(), 0);
  EXPECT_EQ(poll->read_line(0ms), std::nullopt);
  EXPECT_TRUE(is_busy("alpha"));
  EXPECT_FALSE(common::lookup_address("alpha", root()));
  // The next message waits in the spool for the next poll.
  EXPECT_EQ(deliver_body("alpha", "bob", "second").road, DeliveryOutcome::Road::spooled);
}

TEST_F(Poll, PulseIntervalEndsAQuietRunWithAPulseLine) {
  const auto start = std::chrono::steady_clock::now();
  const auto r = run_process(bin_path("vurn"), {"poll", "quiet", "--pulse-interval", "1"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(PULSE_TRIGGER \(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\n)")))
      << r.out;
  EXPECT_GE(took, 900ms);
  EXPECT_TRUE(is_busy("quiet"));
}

TEST_F(Poll, MessagesSpooledWhileNobodyListenedComeOutNext) {
  ASSERT_TRUE(common::spool_message("alpha", "bob", "while you were out", root()));
  ASSERT_TRUE(common::spool_message("alpha", "", "second", root()));
  ASSERT_TRUE(common::spool_message_deferred("alpha", "carol", "for the hooks", root()));
  const auto r = run_process(bin_path("vurn"), {"poll", "alpha", "--once"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "<EVENT type=\"msg\" from=\"bob\">while you were out</EVENT>\n"
            "<EVENT type=\"msg\" from=\"\">second</EVENT>\n");
  // The deferred row stays for the hooks' drain, and the flag that says so.
  EXPECT_EQ(common::pending_count("alpha", root()), 1);
  EXPECT_TRUE(util::exists(common::perch_dir("alpha").value() / ".has-messages"));
}

TEST_F(Poll, SpooledWhileAStreamRunsIsHandedOutToo) {
  auto poll = start_poll({"alpha"});
  ASSERT_TRUE(poll);
  ASSERT_TRUE(common::spool_message("alpha", "bob", "straight into the spool", root()));
  EXPECT_EQ(poll->read_line(kLineLimit),
            R"(<EVENT type="msg" from="bob">straight into the spool</EVENT>)");
  EXPECT_EQ(common::pending_count("alpha", root()), 0);
}

TEST_F(Poll, StreamPrintsAThousandSequentialMessagesInOrder) {
  auto poll = start_poll({"alpha"});
  ASSERT_TRUE(poll);
  for (int n = 0; n < 1000; ++n) deliver_body("alpha", "seq", std::to_string(n));
  for (int n = 0; n < 1000; ++n) {
    const auto line = poll->read_line(kLineLimit);
    ASSERT_EQ(line, "<EVENT type=\"msg\" from=\"seq\">" + std::to_string(n) + "</EVENT>");
  }
  EXPECT_EQ(poll->read_line(200ms), std::nullopt);
  EXPECT_EQ(common::pending_count("alpha", root()), 0);
}

TEST_F(Poll, InvalidIdIsRefusedBeforeAnyPathIsBuilt) {
  for (const std::string id : {"", ".", "..", "a/b", "a\\b", "c:x"}) {
    for (const char* command : {"poll", "setup"}) {
      const auto r = run_process(bin_path("vurn"), {command, id});
      EXPECT_EQ(r.exit_code, 2) << command << " " << id;
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with(std::string("vurn: ") + command + ": invalid perch id"))
          << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
  EXPECT_TRUE(fs::is_empty(root()));
}

TEST_F(Poll, SetupPutsAPerchInServiceWithoutListening) {
  const auto r = run_process(bin_path("vurn"), {"setup", "inbox", "mail"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("inbox"), std::string::npos);
  EXPECT_TRUE(is_busy("inbox"));
  EXPECT_EQ(record("inbox")->mode, "mail");
  EXPECT_EQ(record("inbox")->state, common::PerchState::Listener);
  EXPECT_TRUE(util::exists(common::ready_file("inbox").value()));
  EXPECT_FALSE(common::lookup_address("inbox", root()));
  EXPECT_TRUE(perch_alive("inbox"));

  EXPECT_EQ(deliver_body("inbox", "bob", "kept for later").road, DeliveryOutcome::Road::spooled);
  const auto polled = run_process(bin_path("vurn"), {"poll", "inbox", "--once"});
  EXPECT_EQ(polled.out, "<EVENT type=\"msg\" from=\"bob\">kept for later</EVENT>\n");
  // The poll kept the session id that setup made.
  const std::string session = record("inbox")->session_id;
  EXPECT_FALSE(session.empty());

  // Setup again keeps role and session, and leaves a running listener alone.
  auto poll = start_poll({"inbox", "--live"});
  ASSERT_TRUE(poll);
  ASSERT_EQ(run_process(bin_path("vurn"), {"setup", "inbox"}).exit_code, 0);
  EXPECT_EQ(record("inbox")->pid.as_number(), poll->pid());
  EXPECT_EQ(record("inbox")->state, common::PerchState::Live);
  EXPECT_EQ(record("inbox")->session_id, session);
}

TEST_F(Poll, RingDeliversAndPrintsTheFirstAnswer) {
  // "bob" answers every message it gets with "pong: <body>".
  auto bob = common::PerchListener::make("bob", 500ms);
  ASSERT_TRUE(bob) << bob.error();
  auto ring = std::async(std::launch::async, [] {
    return run_process(bin_path("vurn"), {"ring", "bob", "alice"}, "ping");
  });
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  std::optional<std::string> got;
  while (!got && std::chrono::steady_clock::now() < deadline) {
    if (auto r = bob->blocking_until(deadline); r && *r) got = **r;
  }
  ASSERT_EQ(got, "__REPLY_TO__:alice\nping\n");
  deliver_body("alice", "bob", "pong: ping");
  const auto r = ring.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "<EVENT type=\"msg\" from=\"bob\">pong: ping</EVENT>\n");
  EXPECT_FALSE(common::lookup_address("alice", root()));
}

TEST_F(Poll, RingRefusesAPerchThatARunningPollHolds) {
  auto poll = start_poll({"alice"});
  ASSERT_TRUE(poll);
  const auto r = run_process(bin_path("vurn"), {"ring", "bob", "alice"}, "ping");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("already has a running poll"), std::string::npos) << r.err;
  // Nothing was sent and the running poll keeps its registration.
  EXPECT_EQ(common::pending_count("bob", root()).value_or(-1), 0);
  EXPECT_EQ(common::lookup_pid("alice", root()), poll->pid());

  // The hidden alias runs the same command.
  const auto ask = run_process(bin_path("vurn"), {"ask", "bob", "alice"}, "ping");
  EXPECT_EQ(ask.exit_code, 2);
  EXPECT_EQ(ask.err, r.err);
}

// ---- hand-off to a newer installed version --------------------------------

/// A fake Claude Code configuration whose manifest names a newer install, and
/// a copy of the built vurn in an older version folder to run.
class PollHandoff : public Poll {
 protected:
  void SetUp() override {
    Poll::SetUp();
    env.set("CLAUDE_CONFIG_DIR", util::to_utf8(config()));
    env.set("VURN_UNDER_WRAPPER", std::nullopt);
    env.set("VURN_HANDOFF_CHILD", std::nullopt);
    running = install("1.10.0");
    newer = install("99.0.0");
    const std::string manifest = R"({"version": 2, "plugins": {"vorq@dornik": [{"installPath": ")" +
                                 escaped(util::to_utf8(version_dir("99.0.0"))) + R"("}]}})";
    ASSERT_TRUE(util::write_file(config() / "plugins" / "installed_plugins.json", manifest));
  }
  fs::path config() const { return dir.path() / "claude"; }
  fs::path version_dir(const std::string& v) const {
    return config() / "plugins" / "cache" / "dornik" / "vorq" / v;
  }
  fs::path install(const std::string& version) const {
    const fs::path folder = version_dir(version) / "bin";
    fs::create_directories(folder);
    const fs::path src = bin_path("vurn");
    for (const auto& e : fs::directory_iterator(src.parent_path())) {
      if (e.path().extension() == ".dll") fs::copy_file(e.path(), folder / e.path().filename());
    }
    fs::copy_file(src, folder / src.filename());
    return folder / src.filename();
  }
  static std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out;
  }

  test::TempDir dir;
  fs::path running;
  fs::path newer;
};

TEST_F(PollHandoff, UnderTheWrapperItDefersWithExitCodeTwo) {
  env.set("VURN_UNDER_WRAPPER", "1");
  const auto r = run_process(running, {"poll", "t-psyche", "listen", "--psyche", "--once"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HANDOFF_DEFER:t-psyche\n");
  EXPECT_TRUE(util::exists(common::ready_file("t-psyche").value()));
  EXPECT_TRUE(record("t-psyche"));
  EXPECT_FALSE(common::lookup_address("t-psyche", root()));

  // The newest version itself has nobody to defer to.
  ASSERT_TRUE(common::spool_message("t-psyche", "", "hi", root()));
  const auto own = run_process(newer, {"poll", "t-psyche", "--psyche", "--once"});
  EXPECT_EQ(own.exit_code, 0) << own.err;
  EXPECT_EQ(own.out, "<EVENT type=\"msg\" from=\"\">hi</EVENT>\n");
}

TEST_F(PollHandoff, OutsideTheWrapperTheNewerPollTakesThePerchOver) {
  const auto r = run_process(running, {"poll", "alpha", "--live", "--once"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // A detached newer poll now holds the perch: its pid in the record and the registry.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  std::optional<std::uint32_t> holder;
  while (std::chrono::steady_clock::now() < deadline) {
    holder = common::lookup_pid("alpha", root());
    if (holder && record("alpha")->pid.as_number() == holder) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(holder);
  EXPECT_EQ(record("alpha")->pid.as_number(), holder);
  EXPECT_EQ(record("alpha")->state, common::PerchState::Live);
  EXPECT_TRUE(common::is_process_alive(*holder));
  // It listens in stream mode (the hand-off passes no --once): two messages, it stays.
  EXPECT_EQ(deliver_body("alpha", "bob", "one").road, DeliveryOutcome::Road::listener);
  EXPECT_EQ(deliver_body("alpha", "bob", "two").road, DeliveryOutcome::Road::listener);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(common::is_process_alive(*holder));
  common::kill_process(*holder);
}

// ---- load -------------------------------------------------------------------

/// Senders s0..s7, each delivering `per_sender` messages "s<k>-<n>" to "load".
class PollLoad : public Poll {
 protected:
  static constexpr int kSenders = 8;
  static constexpr int kPerSender = 250;

  void start_senders() {
    go = dir.path() / "go";
    for (int k = 0; k < kSenders; ++k) {
      senders.push_back(test::TestChild::start(
          bin_path("perch_sender"),
          {"load", "s" + std::to_string(k), std::to_string(kPerSender), util::to_utf8(go),
           util::to_utf8(log_of(k))}));
      ASSERT_TRUE(senders.back());
    }
    // Let every sender start its work at the same moment.
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    for (;;) {
      int ready = 0;
      for (const auto& e : fs::directory_iterator(dir.path())) {
        ready += util::to_utf8(e.path().filename()).starts_with("go-ready-");
      }
      if (ready == kSenders) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(util::touch_file(go));
  }
  void wait_senders() {
    for (auto& s : senders) EXPECT_EQ(s->wait(), 0);
  }
  fs::path log_of(int k) const { return dir.path() / ("log-s" + std::to_string(k)); }
  /// Where each message's delivery ended, by message name ("s3-17" -> "listener").
  std::map<std::string, std::string> roads() const {
    std::map<std::string, std::string> out;
    for (int k = 0; k < kSenders; ++k) {
      const auto text = util::read_file(log_of(k));
      EXPECT_TRUE(text) << "no log of sender " << k;
      if (!text) continue;
      std::size_t at = 0;
      for (std::size_t end; (end = text->find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text->substr(at, end - at);
        const auto blank = line.find(' ');
        out["s" + std::to_string(k) + "-" + line.substr(0, blank)] = line.substr(blank + 1);
      }
    }
    return out;
  }

  /// Adds every line to `seen`, failing on a malformed line or a message printed twice.
  void take(const std::vector<std::string>& lines) {
    static const std::regex well_formed(R"re(<EVENT type="msg" from="(s[0-7])">(s[0-7])-(\d+)</EVENT>)re");
    for (const auto& line : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, well_formed)) << line;
      ASSERT_EQ(m[1], m[2]) << line;
      ASSERT_LT(std::stoi(m[3]), kPerSender) << line;
      EXPECT_TRUE(seen.insert(m[2].str() + "-" + m[3].str()).second) << "printed twice: " << line;
    }
  }
  /// Reads a poll's lines until `total` messages were seen or it goes quiet.
  void read_until(StreamingChild& poll, std::size_t total, std::chrono::milliseconds quiet) {
    while (seen.size() < total) {
      auto line = poll.read_line(quiet);
      if (!line) return;
      take({*line});
    }
  }

  test::TempDir dir;
  fs::path go;
  std::vector<std::unique_ptr<test::TestChild>> senders;
  std::set<std::string> seen;
};

TEST_F(PollLoad, EightSendersToOneStreamLoseAndDoubleNothing) {
  auto poll = start_poll({"load"});
  ASSERT_TRUE(poll);
  start_senders();
  read_until(*poll, kSenders * kPerSender, kLineLimit);
  wait_senders();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kPerSender));
  take(poll->read_lines_until_quiet(300ms));  // nothing more, and nothing twice
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kPerSender));
  EXPECT_EQ(common::pending_count("load", root()).value_or(-1), 0);
}

TEST_F(PollLoad, KilledAndRestartedTwiceDuringTheSends) {
  constexpr std::size_t kTotal = kSenders * kPerSender;
  auto poll = start_poll({"load"});
  ASSERT_TRUE(poll);
  start_senders();
  // Kill after about a third and two thirds of the messages have been printed.
  for (const std::size_t kill_at : {kTotal / 3, 2 * kTotal / 3}) {
    read_until(*poll, kill_at, kLineLimit);
    poll->kill();
    poll->wait();
    take(poll->read_lines_until_quiet(0ms));  // what it printed before it died
    poll = start_poll({"load"});
    ASSERT_TRUE(poll);
  }
  wait_senders();
  // Everything that went to the spool meanwhile comes out of the last poll.
  read_until(*poll, kTotal, 3s);
  take(poll->read_lines_until_quiet(300ms));
  // The only messages missing are the ones in flight at a kill: frames
  // written to a listener that died before it read them (they sat in its
  // connection backlog), and spool rows a killed poll had already taken out
  // of the spool but not yet printed. The last poll is never killed, so a
  // spooled message that did not come out must be a row handed out before.
  const auto road = roads();
  ASSERT_EQ(road.size(), kTotal);
  std::map<std::string, bool> handed_out;  // spool body -> delivered
  {
    auto db = common::open_spool("load", root()).value();
    auto rows = db.prepare("SELECT body, delivered FROM messages").value();
    while (rows.step().value()) handed_out[rows.get_text(0).value()] = rows.get_int64(1).value() == 1;
  }
  std::size_t backlog = 0, taken = 0, spooled = 0;
  for (const auto& [name, where] : road) {
    spooled += where == "spooled";
    if (seen.contains(name)) continue;
    if (where == "listener") {
      ++backlog;
      continue;
    }
    ASSERT_TRUE(handed_out.contains(name)) << name << " was spooled but is not in the spool";
    EXPECT_TRUE(handed_out[name]) << name << " is still waiting in the spool";
    ++taken;
  }
  std::printf("[ load ] %zu of %zu messages spooled during the kills; lost at the two kills: "
              "%zu frames in a dead listener's backlog, %zu spool rows taken but not printed\n",
              spooled, kTotal, backlog, taken);
  EXPECT_EQ(seen.size() + backlog + taken, kTotal);
  EXPECT_EQ(common::pending_count("load", root()).value_or(-1), 0);
}

}  // namespace
}  // namespace vurn
