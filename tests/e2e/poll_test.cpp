// The built `poll`, `setup` and `ring` as their callers see them: event lines
// on a running stream, the perch record and registry around a run, the spool
// hand-out, the hand-off to a newer installed version, and load.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/poll_fixtures.h"
#include "msg/delivery.h"
#include "msg/listener.h"
#include "msg/registry.h"
#include "msg/spool.h"
#include "store/perches.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "support/eventually.h"
#include "support/os_probe.h"
#include "support/run_process.h"
#include "support/streaming_child.h"
#include "support/test_child.h"
#include "support/test_env.h"
#include "support/text_match.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process_tree.h"
#include "util/slashes.h"
#include "vurn/poll.h"

namespace vurn {
namespace {

using namespace poll_test;
using test::run_process;

TEST_F(Poll, EachDeliveryIsOneLineAsItArrives) {
  auto poll = start_poll({"alpha"});
  ASSERT_TRUE(poll);
  struct Case {
    const char* what;
    std::string sender;
    std::string body;
    std::string line;
  } cases[] = {
      {"named sender", "foo-psyche", "hello",
       R"(<EVENT type="msg" from="foo-psyche">hello</EVENT>)"},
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
    std::vector<std::string> args{"poll",
                                  "p",
                                  "inbox",
                                  "--pulse-interval",
                                  "0",
                                  "--session-id",
                                  "11111111-2222-4333-8444-555555555555"};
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
      EXPECT_EQ(*info->cwd, util::to_forward_slashes(fs::current_path()));
    }
    EXPECT_TRUE(is_busy("p"));  // released on the way out
    EXPECT_TRUE(util::exists(common::ready_file("p").value()));
    EXPECT_FALSE(common::lookup_address("p", root()));
  }
}

TEST_F(Poll, SessionIdIsKeptAcrossPollsOrMadeFresh) {
  const std::string uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  ASSERT_EQ(run_process(bin_path("vurn"), {"poll", "s", "--pulse-interval", "0"}).exit_code, 0);
  const std::string first = record("s")->session_id;
  EXPECT_TRUE(test::matches(first, uuid)) << first;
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
  EXPECT_TRUE(test::matches(r.out, R"(PULSE_TRIGGER \(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\n)"))
      << r.out;
  EXPECT_GE(took, 900ms);
  EXPECT_TRUE(is_busy("quiet"));
}

TEST_F(Poll, MessagesSpooledWhileNobodyListenedComeOutNext) {
  ASSERT_TRUE(common::spool_message("alpha", "bob", "while you were out", root()));
  ASSERT_TRUE(common::spool_message("alpha", "", "second", root()));
  ASSERT_TRUE(common::spool_message_deferred("alpha", "carol", "for the hooks", root()));
  // `--once` shows one event a run, the oldest first, and leaves the rest.
  for (const char* line : {"<EVENT type=\"msg\" from=\"bob\">while you were out</EVENT>\n",
                           "<EVENT type=\"msg\" from=\"\">second</EVENT>\n"}) {
    const auto r = run_process(bin_path("vurn"), {"poll", "alpha", "--once"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, line);
    EXPECT_TRUE(util::exists(common::perch_dir("alpha").value() / ".has-messages"));
  }
  // The deferred row stays for the hooks' drain, and the flag that says so.
  EXPECT_EQ(common::pending_count("alpha", root()), 1);
  EXPECT_EQ(common::pending_count_non_deferred("alpha", root()), 0);
  // A stream hands out every waiting row at once.
  ASSERT_TRUE(common::spool_message("beta", "a", "1", root()));
  ASSERT_TRUE(common::spool_message("beta", "b", "2", root()));
  const auto r = run_process(bin_path("vurn"), {"poll", "beta", "--pulse-interval", "0"});
  EXPECT_TRUE(test::matches(r.out,
                            "<EVENT type=\"msg\" from=\"a\">1</EVENT>\n"
                            "<EVENT type=\"msg\" from=\"b\">2</EVENT>\n"
                            "PULSE_TRIGGER .*\n"))
      << r.out;
}

TEST_F(Poll, OnceShowsOneEventAndKeepsTheRestForTheNextRun) {
  // Each round: a `--once` poll, three senders at once. One message is
  // printed; the other two were sent to the same listener (or found it gone)
  // and wait in the spool. Nothing is lost and nothing shown twice.
  std::multiset<std::string> shown;
  std::size_t to_listener = 0;
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    // A round that finds earlier leftovers may show one and end before it is
    // seen registered; its senders then spool.
    auto poll = start_poll({"alpha", "--once"}, bin_path("vurn"), /*may_end_first=*/true);
    ASSERT_TRUE(poll);
    std::vector<std::future<DeliveryOutcome>> sends;
    for (int k = 0; k < 3; ++k) {
      sends.push_back(std::async(std::launch::async, [=] {
        return deliver_body("alpha", "s", std::to_string(round) + "-" + std::to_string(k));
      }));
    }
    for (auto& f : sends) {
      const auto road = f.get().road;
      EXPECT_TRUE(road == DeliveryOutcome::Road::listener ||
                  road == DeliveryOutcome::Road::spooled);
      to_listener += road == DeliveryOutcome::Road::listener;
    }
    const auto first = poll->read_line(kLineLimit);
    ASSERT_TRUE(first) << poll->err_text();
    EXPECT_EQ(poll->wait(), 0);
    EXPECT_EQ(poll->read_lines_until_quiet(0ms), std::vector<std::string>{});  // one line only
    shown.insert(*first);
    EXPECT_TRUE(is_busy("alpha"));
    EXPECT_FALSE(common::lookup_address("alpha", root()));
  }
  EXPECT_GT(to_listener, 0u);
  const auto rows = common::peek_all("alpha", root());
  ASSERT_TRUE(rows);
  // The first rounds' leftovers are shown by the later rounds' polls.
  EXPECT_EQ(shown.size() + rows->size(), 3u * kRounds);
  for (const auto& row : *rows) {
    shown.insert("<EVENT type=\"msg\" from=\"s\">" + row.body + "</EVENT>");
  }
  std::multiset<std::string> sent;
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < 3; ++k) {
      sent.insert("<EVENT type=\"msg\" from=\"s\">" + std::to_string(round) + "-" +
                  std::to_string(k) + "</EVENT>");
    }
  }
  EXPECT_EQ(shown, sent);
}

TEST_F(Poll, SpooledWhileAStreamRunsIsHandedOutToo) {
  auto poll = start_poll({"alpha"});
  ASSERT_TRUE(poll);
  ASSERT_TRUE(common::spool_message("alpha", "bob", "straight into the spool", root()));
  EXPECT_EQ(poll->read_line(kLineLimit),
            R"(<EVENT type="msg" from="bob">straight into the spool</EVENT>)");
  EXPECT_EQ(common::pending_count("alpha", root()), 0);

  // A sender that found no listener (one that looked just before this poll
  // took the perch) spooled its message while the poll waited; a message
  // sent after it straight to the listener comes out after it, not before.
  for (int n = 0; n < 5; ++n) {
    const std::string spooled = "spooled " + std::to_string(n);
    const std::string direct = "direct " + std::to_string(n);
    ASSERT_TRUE(common::spool_message("alpha", "bob", spooled, root()));
    EXPECT_EQ(deliver_body("alpha", "bob", direct).road, DeliveryOutcome::Road::listener);
    EXPECT_EQ(poll->read_line(kLineLimit),
              "<EVENT type=\"msg\" from=\"bob\">" + spooled + "</EVENT>");
    EXPECT_EQ(poll->read_line(kLineLimit),
              "<EVENT type=\"msg\" from=\"bob\">" + direct + "</EVENT>");
  }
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
      EXPECT_TRUE(r.err.starts_with("invalid perch id")) << r.err;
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
  EXPECT_TRUE(common::perch_alive("inbox"));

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
  // "bob" is a stream poll; the test answers what it prints.
  auto bob = start_poll({"bob"});
  ASSERT_TRUE(bob);
  auto ring = std::async(std::launch::async, [] {
    return run_process(bin_path("vurn"), {"ring", "bob", "alice"}, "ping");
  });
  EXPECT_EQ(bob->read_line(kStartLimit), R"(<EVENT type="msg" from="alice">ping</EVENT>)");
  // The answer reaches the ring's own listener on "alice".
  EXPECT_EQ(deliver_body("alice", "bob", "pong: ping").road, DeliveryOutcome::Road::listener);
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

TEST_F(PollHandoff, UnderTheWrapperItDefersWithExitCodeTwo) {
  // The Psyche perch as the wrapper's last inner poll left it: released
  // ("BUSY"), in service. The deferring poll leaves both files as they are,
  // so the record never names its own soon dead process.
  const fs::path dir = common::perch_dir("t-psyche").value();
  fs::create_directories(dir);
  auto before = common::InfoJson::make("t-psyche", "listen", 0, "sid-of-the-psyche",
                                       common::PerchState::Psyche, 4242, std::nullopt);
  before.pid = common::PidValue::text("BUSY");
  ASSERT_TRUE(common::write_info(dir, before));
  ASSERT_TRUE(util::touch_file(common::ready_file("t-psyche").value()));
  const std::string bytes = util::read_file(common::info_file("t-psyche").value()).value();
  // A perch without a record gets none.
  ASSERT_FALSE(util::exists(common::perch_dir("other-psyche").value()));

  publish_newer();
  env.set("VURN_UNDER_WRAPPER", "1");
  for (const std::string id : {"t-psyche", "other-psyche"}) {
    const auto r = run_process(running, {"poll", id, "listen", "--psyche", "--once"});
    EXPECT_EQ(r.exit_code, 2) << id;
    EXPECT_EQ(r.out, "") << id;
    EXPECT_EQ(r.err, "HANDOFF_DEFER:" + id + "\n");
    EXPECT_FALSE(common::lookup_address(id, root())) << id;
  }
  EXPECT_TRUE(util::exists(common::ready_file("t-psyche").value()));
  EXPECT_EQ(util::read_file(common::info_file("t-psyche").value()).value_or(""), bytes);
  EXPECT_FALSE(util::exists(common::perch_dir("other-psyche").value()));

  // The newest version itself has nobody to defer to.
  ASSERT_TRUE(common::spool_message("t-psyche", "", "hi", root()));
  const auto own = run_process(newer, {"poll", "t-psyche", "--psyche", "--once"});
  EXPECT_EQ(own.exit_code, 0) << own.err;
  EXPECT_EQ(own.out, "<EVENT type=\"msg\" from=\"\">hi</EVENT>\n");
}

TEST_F(PollHandoff, ARunThatEndsByItselfServesItsEventWithoutHandingOver) {
  // `--once` and `--pulse-interval` callers wait for the run to end; the
  // newer poll (a stream) never would, so these runs do not hand over and
  // leave no poll behind.
  publish_newer();
  ASSERT_TRUE(common::spool_message("alpha", "bob", "one", root()));
  struct Case {
    std::vector<std::string> args;
    std::string out_start;
  } cases[] = {
      {{"poll", "alpha", "--live", "--once"}, "<EVENT type=\"msg\" from=\"bob\">one</EVENT>\n"},
      {{"poll", "alpha", "--live", "--pulse-interval", "0"}, "PULSE_TRIGGER ("},
  };
  for (const auto& c : cases) {
    const auto r = run_process(running, c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out_start)) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_FALSE(common::lookup_address("alpha", root()));
    EXPECT_TRUE(is_busy("alpha"));
  }
}

TEST_F(PollHandoff, AStreamKeepsItsStdoutWhenANewerVersionTakesOver) {
  auto poll = start_poll(
      {"alpha", "--live", "--session-id", "11111111-2222-4333-8444-555555555555"}, running);
  ASSERT_TRUE(poll);
  const auto before = record("alpha");
  ASSERT_TRUE(before);
  EXPECT_EQ(deliver_body("alpha", "bob", "before").road, DeliveryOutcome::Road::listener);
  EXPECT_EQ(poll->read_line(kLineLimit), R"(<EVENT type="msg" from="bob">before</EVENT>)");

  // A newer version appears while messages keep coming; every one of them
  // comes out of the same stream, once.
  publish_newer();
  std::vector<std::string> expected;
  // One message each round until the newer poll holds the perch.
  std::optional<std::uint32_t> holder;
  const auto send_one_and_look = [&] {
    const std::string n = std::to_string(expected.size());
    const auto road = deliver_body("alpha", "bob", "during-" + n).road;
    EXPECT_TRUE(road == DeliveryOutcome::Road::listener || road == DeliveryOutcome::Road::spooled);
    expected.push_back("<EVENT type=\"msg\" from=\"bob\">during-" + n + "</EVENT>");
    holder = common::lookup_pid("alpha", root());
    return holder && *holder != poll->pid();
  };
  ASSERT_TRUE(test::eventually(60s, send_one_and_look, 50ms))
      << "no hand-off; stderr: " << poll->err_text();
  // The newer poll may still be pacing out what was spooled meanwhile, and
  // so refuse the sender, which spools it behind them.
  const auto after_road = deliver_body("alpha", "bob", "after").road;
  EXPECT_TRUE(after_road == DeliveryOutcome::Road::listener ||
              after_road == DeliveryOutcome::Road::spooled);
  expected.push_back(R"(<EVENT type="msg" from="bob">after</EVENT>)");
  std::vector<std::string> got;
  while (got.size() < expected.size()) {
    auto line = poll->read_line(kLineLimit);
    if (!line) break;
    got.push_back(*line);
  }
  EXPECT_EQ(got, expected);

  // The newer poll holds the perch for the same session and Claude Code
  // process; the older one waits for it.
  const auto after = record("alpha");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->pid.as_number(), holder);
  EXPECT_EQ(after->session_id, before->session_id);
  EXPECT_EQ(after->parent_pid, before->parent_pid);
  EXPECT_EQ(after->state, common::PerchState::Live);
  EXPECT_TRUE(util::is_process_alive(poll->pid()));
  EXPECT_EQ(poll->err_text(), "");
  // The older one ends with the newer one.
  util::kill_process(*holder);
  poll->wait();
}

// ---- load -------------------------------------------------------------------

TEST_F(PollLoad, EightSendersToOneStreamLoseAndDoubleNothing) {
  auto poll = start_poll({"load"});
  ASSERT_TRUE(poll);
  start_senders();
  read_until(*poll, total(), kLineLimit);
  wait_senders();
  EXPECT_EQ(seen.size(), total());
  take(poll->read_lines_until_quiet(300ms));  // nothing more, and nothing twice
  EXPECT_EQ(seen.size(), total());
  EXPECT_EQ(common::pending_count("load", root()).value_or(-1), 0);
}

TEST_F(PollLoad, KilledAndRestartedDuringTheSendsLosesOnlyWhatItHeldAtTheKill) {
  // A stream poll ended hard (SIGKILL, or TerminateProcess) again and again
  // while eight senders deliver. Frames its listener had not taken are
  // refused by the dying process's connections, so their senders spool
  // them; what went to the spool comes out of a later poll. A killed poll
  // can only lose what it held at that instant: the one frame whose sender
  // had just confirmed it and that was not printed yet (two, when a sender
  // was slower to confirm than a turn), and the spool rows of the batch it
  // had taken out to print.
  constexpr int kKills = 6;
  const std::size_t kTotal = total();
  auto poll = start_poll({"load"});
  ASSERT_TRUE(poll);
  start_senders();
  for (int k = 1; k <= kKills; ++k) {
    read_until(*poll, kTotal * k / (kKills + 1), kLineLimit);
    poll->kill();
    poll->wait();
    take(poll->read_lines_until_quiet(0ms));  // what it printed before it died
    poll = start_poll({"load"});
    ASSERT_TRUE(poll);
  }
  wait_senders();
  // Everything that went to the spool meanwhile comes out of the last poll.
  read_until_drained(*poll, kTotal, 3s);
  take(poll->read_lines_until_quiet(300ms));
  const auto road = roads();
  ASSERT_EQ(road.size(), kTotal);
  std::map<std::string, bool> handed_out;  // spool body -> delivered
  {
    auto db = common::open_spool("load", root()).value();
    auto rows = db.prepare("SELECT body, delivered FROM messages").value();
    while (rows.step().value())
      handed_out[rows.get_text(0).value()] = rows.get_int64(1).value() == 1;
  }
  std::size_t held_frames = 0, taken_rows = 0, spooled = 0;
  for (const auto& [name, where] : road) {
    spooled += where == "spooled";
    ASSERT_TRUE(where == "listener" || where == "spooled") << name << ": " << where;
    if (seen.contains(name)) continue;
    if (where == "listener") {
      ++held_frames;
      continue;
    }
    // The last poll is never killed, so a spooled message that did not come
    // out must be a row a killed poll had taken.
    ASSERT_TRUE(handed_out.contains(name)) << name << " was spooled but is not in the spool";
    EXPECT_TRUE(handed_out[name]) << name << " is still waiting in the spool";
    ++taken_rows;
  }
  std::printf(
      "[ load ] %zu of %zu messages spooled during %d kills; lost at the kills: %zu frames "
      "confirmed but not yet printed, %zu spool rows taken but not printed\n",
      spooled, kTotal, kKills, held_frames, taken_rows);
  // Wine's sockets send no reset when a process dies, so there each sender
  // whose frame the killed poll held but had not answered reads an orderly
  // end as well: at most one frame per sender per kill.
  EXPECT_LE(held_frames, (test::under_wine() ? 1u * kSenders : 2u) * kKills);
  EXPECT_LE(taken_rows, SPOOL_BATCH_ROWS * kKills);
  EXPECT_EQ(seen.size() + held_frames + taken_rows, kTotal);
  EXPECT_EQ(common::pending_count("load", root()).value_or(-1), 0);
}

TEST_F(PollLoad, OnceRunsOneAfterAnotherLoseAndDoubleNothing) {
  // The way the Psyche wrapper polls: one `--once` run after another while
  // eight senders deliver. Each run prints exactly one line; what reached a
  // run's listener besides its one event waits in the spool for the next.
  // One run costs a process start and a few database commits; the number of
  // messages is fitted to what a run costs here (Wine is slow to start
  // processes) so that the loop takes about a minute (ten seconds in the
  // short form).
  {
    const auto start = std::chrono::steady_clock::now();
    const auto probe = run_process(bin_path("vurn"), {"poll", "probe", "--pulse-interval", "0"});
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    const auto cost = std::chrono::steady_clock::now() - start;
    // Runs cost about twice as much while the senders load the machine.
    const std::chrono::nanoseconds loop = test::whole_or_short(60s, 10s);
    per_sender =
        static_cast<int>(std::clamp<std::int64_t>(loop / (2 * cost * kSenders), 10, per_sender));
  }
  const std::size_t kTotal = total();
  start_senders();
  std::size_t runs = 0;
  for (bool done = false; !done;) {
    const bool finished_before = senders_finished();
    // A pulse after a quiet second ends a run that has nothing to show.
    const auto r =
        run_process(bin_path("vurn"), {"poll", "load", "--once", "--pulse-interval", "1"});
    ++runs;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    const std::size_t pulses_before = pulses;
    take({r.out.substr(0, r.out.size() - 1)});
    // Done once the senders have finished and a run after that found nothing.
    done = pulses > pulses_before && finished_before;
    ASSERT_LT(runs, 3 * kTotal) << "runs that never end the count";
  }
  wait_senders();
  std::printf("[ load ] %zu --once runs for %zu messages, %zu of them ended by a pulse\n", runs,
              kTotal, pulses);
  expect_every_message_printed_once();
}

TEST_F(PollLoad, PulseExitsLoseAndDoubleNothing) {
  // Runs that end with a pulse as soon as they have handed out the spool:
  // every frame that reached one of them on the way goes back to the spool.
  start_senders();
  std::size_t runs = 0;
  for (bool done = false; !done;) {
    const bool finished_before = senders_finished();
    const auto r = run_process(bin_path("vurn"), {"poll", "load", "--pulse-interval", "0"});
    ++runs;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(r.out.substr(at, end - at));
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("PULSE_TRIGGER (")) << lines.back();
    take(lines);
    done = finished_before && lines.size() == 1;
  }
  wait_senders();
  std::printf("[ load ] %zu pulse runs\n", runs);
  EXPECT_EQ(pulses, runs);
  expect_every_message_printed_once();
}

}  // namespace
}  // namespace vurn
