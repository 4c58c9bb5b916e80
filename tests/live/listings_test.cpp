// The live listings and `live stop`: aligned tables, and which processes a
// stop ends and which it leaves alone.
#include "live/listings.h"

#include <gtest/gtest.h>

#include "live/live_home.h"
#include "live/wrapper_pid_file.h"
#include "msg/registry.h"
#include "support/text_of.h"
#include "util/fs.h"
#include "util/process_tree.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using common::PerchState;
using common::PidValue;

class LiveListings : public test::LiveHome {
 protected:
  // The pid is written as decimal text.
  void write_wrapper_pid(const std::string& self, std::uint32_t pid) {
    ASSERT_TRUE(util::write_file(common::wrapper_pid_file(self).value(), std::to_string(pid)));
  }
};

// Only perches in the Live state are rows, sorted by id. Psyche perches show up only in the PSYCHE
// column, as online, offline (not ready) or none (no perch). The wrapper pid is shown when it is
// this session's process; for zed, whose file holds the largest 32-bit value, it is "-".
TEST_F(LiveListings, ListShowsLiveAgentsWithTheirPsycheAndWrapper) {
  EXPECT_EQ(vurn({"live", "list"}).out, "no live agents\n");
  EXPECT_EQ(vurn({"live", "list-psyches"}).out, "no psyche perches\n");

  add({.id = "zed", .state = PerchState::Live, .session = "s-z"});
  add({.id = "amy", .state = PerchState::Live, .pid = PidValue::number(4294967295u)});
  add({.id = "amy-psyche", .state = PerchState::Psyche});
  add({.id = "zed-psyche", .state = PerchState::Psyche, .ready = false});
  add({.id = "plain"});  // a listener perch is no live agent
  write_wrapper_pid("amy", own_session());
  write_wrapper_pid("zed", 4294967295u);

  const auto r = vurn({"live", "list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto lines = test::lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("ID   ONLINE  PSYCHE   WRAPPER  PID")) << lines[0];
  const std::string own = std::to_string(own_session());
  EXPECT_TRUE(lines[1].starts_with("amy  no      online   " + own)) << lines[1];
  // amy has no session, so "-" follows its pid.
  EXPECT_NE(lines[1].find("4294967295  -"), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("zed  yes     offline  -")) << lines[2];
  EXPECT_NE(lines[2].find("BUSY"), std::string::npos);
  EXPECT_NE(lines[2].find("s-z"), std::string::npos);

  fs::remove_all(common::perch_dir("zed-psyche").value());
  EXPECT_NE(vurn({"live", "list"}).out.find("zed  yes     none"), std::string::npos);

  // The psyche listing has one row per psyche perch, with SELF as the id without "-psyche". Only
  // amy-psyche is left here.
  const auto p = vurn({"live", "list-psyches"});
  const auto plines = test::lines_of(p.out);
  ASSERT_EQ(plines.size(), 2u) << p.out;
  EXPECT_TRUE(plines[0].starts_with("ID          SELF  ONLINE  WRAPPER  PID")) << plines[0];
  EXPECT_TRUE(plines[1].starts_with("amy-psyche  amy   yes     " + own)) << plines[1];
}

// The wrapper is a copy of the sleeping helper named vurn, so the stop accepts it as the Psyche
// wrapper. The stop ends the wrapper first, then the psyche listener, then the self's listener. It
// removes the ready markers and the wrapper pid file and keeps info.json.
TEST_F(LiveListings, StopEndsTheWrapperAndBothListenersOnlyWhenTheyRunVurn) {
  auto self_listener = stream_poll("ag");
  auto psyche_listener = stream_poll("ag-psyche");
  auto wrapper =
      test::TestChild::start(helper_named("vurn"), {"_psyche-wrapper", "ag", "--sleep", "120"});
  ASSERT_TRUE(self_listener && psyche_listener && wrapper);
  const auto self_dir =
      add({.id = "ag", .state = PerchState::Live, .pid = PidValue::number(self_listener->pid())});
  const auto psyche_dir = add({.id = "ag-psyche",
                               .state = PerchState::Psyche,
                               .pid = PidValue::number(psyche_listener->pid())});
  write_wrapper_pid("ag", wrapper->pid());

  const auto r = vurn({"live", "stop", "ag"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto lines = test::lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  // The stand-in has no stop handler: on POSIX the request ends it, on
  // Windows (no stop event to set) it is ended hard at once.
  const std::string ended = "ended the Psyche wrapper of ag (pid " + std::to_string(wrapper->pid());
  // Either form passes, so the test holds on both platforms.
  EXPECT_TRUE(lines[0] == ended + ")" || lines[0] == ended + ", hard)") << lines[0];
  EXPECT_EQ(lines[1],
            "stopped ag-psyche (ended listener " + std::to_string(psyche_listener->pid()) + ")");
  EXPECT_EQ(lines[2], "stopped ag (ended listener " + std::to_string(self_listener->pid()) + ")");
  // The listeners end through their own release (exit 0); the stand-in
  // wrapper has no stop handler of its own and dies of the request.
  EXPECT_EQ(self_listener->wait(), 0);
  EXPECT_EQ(psyche_listener->wait(), 0);
  EXPECT_NE(wrapper->wait(), 0);
  EXPECT_FALSE(util::exists(self_dir / "ready"));
  EXPECT_FALSE(util::exists(psyche_dir / "ready"));
  EXPECT_TRUE(util::exists(self_dir / "info.json"));
  EXPECT_FALSE(util::exists(common::wrapper_pid_file("ag").value()));
}

// The wrapper pid file names a live process whose executable is not a vurn name, so the stop
// leaves it running and keeps the file.
TEST_F(LiveListings, AReusedWrapperPidIsLeftRunningAndItsFileKept) {
  auto stranger = sleeper("editor");
  ASSERT_TRUE(stranger);
  add({.id = "ag", .state = PerchState::Live});
  write_wrapper_pid("ag", stranger->pid());
  // Without an id, only a perch whose parent pid is this session counts, and the first perch has
  // none.
  const auto r = vurn({"live", "stop"});  // no id: the session's own perch...
  EXPECT_EQ(r.exit_code, 1);              // ...and there is none
  EXPECT_EQ(r.err, "no perch belongs to this session\n");

  fs::remove_all(common::perch_dir("ag").value());
  // Setting parent_pid to this session makes this perch the session's own.
  add({.id = "ag", .state = PerchState::Live, .parent_pid = own_session()});
  const auto own = vurn({"live", "stop"});
  EXPECT_EQ(own.exit_code, 0) << own.err;
  EXPECT_EQ(own.out, "left pid " + std::to_string(stranger->pid()) +
                         " running: it is not the Psyche wrapper of ag\nstopped ag\n");
  EXPECT_TRUE(util::is_process_alive(stranger->pid()));
  EXPECT_TRUE(util::exists(common::wrapper_pid_file("ag").value()));
}

// An id together with --all exits with code 2 before anything stops, so one's ready marker stays.
TEST_F(LiveListings, StopAllAndItsErrors) {
  add({.id = "one", .state = PerchState::Live});
  add({.id = "two", .state = PerchState::Live});
  add({.id = "two-psyche", .state = PerchState::Psyche});
  add({.id = "listener"});
  const auto both = vurn({"live", "stop", "one", "--all"});
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_TRUE(util::exists(common::ready_file("one").value()));

  EXPECT_EQ(vurn({"live", "stop", "ghost"}).err, "no live agent named 'ghost'\n");
  EXPECT_TRUE(vurn({"live", "stop", "../x"}).err.starts_with("invalid agent_id '../x'"));

  // --all stops Live and Psyche perches, each psyche before its self, and leaves the plain
  // listener ready.
  const auto all = vurn({"live", "stop", "--all"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(all.out, "stopped one\nstopped two-psyche\nstopped two\n");
  EXPECT_TRUE(util::exists(common::ready_file("listener").value()));
  // The records stay after a stop, so a second --all stops the same perches and prints the same
  // lines.
  EXPECT_EQ(vurn({"live", "stop", "--all"}).out,
            "stopped one\nstopped two-psyche\nstopped two\n");  // records stay: stopping again is
                                                                // harmless
}

}  // namespace
}  // namespace vurn
