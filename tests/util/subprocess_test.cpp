#include "util/subprocess.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/elapsed.h"
#include "support/os_probe.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/held_process.h"
#include "util/path.h"
#include "util/process_children.h"
#include "util/process_tree.h"

namespace vurn::util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ms_since;
using test::started;

// Generous: the machine may be loaded by other builds and tests.
constexpr auto kPatience = 60s;

SubprocessResult run(const SubprocessOptions& o, std::string_view input = {},
                     Deadline deadline = deadline_in(kPatience)) {
  auto r = run_subprocess(o, input, deadline);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or(SubprocessResult{});
}

char pattern(std::size_t i) { return static_cast<char>((i * 7 + i / 65536) % 251); }

std::string pattern_bytes(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = pattern(i);
  return s;
}

TEST(Subprocess, EchoesEachLineItIsFedAndEndsWhenItsInputCloses) {
  SubprocessOptions o = talker({"echo"});
  o.in = Stdio::pipe;
  Subprocess child = started(o);
  for (const std::string line : {"first", "", "tab\tand \"quotes\"", "caf\xC3\xA9\r"}) {
    ASSERT_TRUE(child.write_stdin(line + "\n"));
    EXPECT_EQ(child.read_line(Output::out, deadline_in(kPatience)), line);
  }
  child.close_stdin();
  EXPECT_EQ(child.read_line(Output::out, deadline_in(kPatience)), std::unexpected(ReadStop::ended));
  EXPECT_FALSE(child.write_stdin("too late\n"));
  EXPECT_EQ(child.wait(deadline_in(kPatience)), 0);
  EXPECT_EQ(child.read_line(Output::err, deadline_in(kPatience)), std::unexpected(ReadStop::ended));
}

TEST(Subprocess, ReadLineGivesUpAtTheDeadlineAndTheLineStillComesLater) {
  SubprocessOptions o = talker({"echo"});
  o.in = Stdio::pipe;
  Subprocess child = started(o);
  // The child only ever echoes, so nothing can arrive before it is fed.
  const auto start = Clock::now();
  EXPECT_EQ(child.read_line(Output::out, deadline_in(200ms)), std::unexpected(ReadStop::timed_out));
  EXPECT_GE(ms_since(start), 200);
  // Half a line is kept, not given out as a line.
  ASSERT_TRUE(child.write_stdin("hal"));
  ASSERT_TRUE(child.flush_stdin(deadline_in(kPatience)));
  EXPECT_EQ(child.read_line(Output::out, deadline_in(200ms)), std::unexpected(ReadStop::timed_out));
  ASSERT_TRUE(child.write_stdin("f\nwhole\n"));
  EXPECT_EQ(child.read_line(Output::out, deadline_in(kPatience)), "half");
  EXPECT_EQ(child.read_line(Output::out, deadline_in(kPatience)), "whole");
  // A deadline already passed takes only what is there.
  EXPECT_EQ(child.read_line(Output::out, Deadline{}), std::unexpected(ReadStop::timed_out));
}

TEST(Subprocess, LastPieceWithoutALineFeedIsALine) {
  Subprocess child = started(talker({"partial", "no feed"}));
  EXPECT_EQ(child.read_line(Output::out, deadline_in(kPatience)), "no feed");
  EXPECT_EQ(child.read_line(Output::out, deadline_in(kPatience)), std::unexpected(ReadStop::ended));
  EXPECT_EQ(child.wait(), 0);
}

TEST(Subprocess, LinesOfALongOutputComeOutWholeAndInOrder) {
  constexpr int kLines = 20000;
  Subprocess child = started(talker({"lines", std::to_string(kLines)}));
  int n = 0;
  for (auto line = child.read_line(Output::out, deadline_in(kPatience)); line;
       line = child.read_line(Output::out, deadline_in(kPatience))) {
    ASSERT_EQ(*line, "line " + std::to_string(n)) << n;
    ++n;
  }
  EXPECT_EQ(n, kLines);
  EXPECT_TRUE(child.ended(Output::out));
  EXPECT_EQ(child.wait(), 0);
}

// The child writes 8 MiB to each output before it reads any input, while the
// caller has 8 MiB to feed it: only a caller that drains both outputs while
// it writes gets through.
TEST(Subprocess, EightMegabytesEachWayAtOnceDoNotDeadlock) {
  constexpr std::size_t kSize = 8u << 20;
  SubprocessOptions o = talker({"flood-first", std::to_string(kSize)});
  o.in = Stdio::pipe;
  const std::string input = pattern_bytes(kSize);
  const SubprocessResult r = run(o, input);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.err.size(), kSize);
  EXPECT_TRUE(r.err == input) << "standard error differs from the pattern";
  ASSERT_EQ(r.out.size(), kSize + std::string("read=8388608 same\n").size());
  EXPECT_TRUE(r.out.compare(0, kSize, input) == 0) << "standard output differs from the pattern";
  EXPECT_EQ(r.out.substr(kSize), "read=8388608 same\n");
}

TEST(Subprocess, ChildThatNeverEndsIsKilledAfterTheDeadline) {
  Subprocess child = started(talker({"hang"}));
  EXPECT_EQ(child.read_line(Output::out, deadline_in(kPatience)), "hanging");
  const auto start = Clock::now();
  EXPECT_EQ(child.wait(deadline_in(300ms)), std::nullopt);
  EXPECT_GE(ms_since(start), 300);
  EXPECT_EQ(child.exit_code(), std::nullopt);
  child.kill();
  EXPECT_EQ(child.wait(deadline_in(kPatience)), Subprocess::killed_status);
  EXPECT_EQ(child.exit_code(), Subprocess::killed_status);
  child.kill();  // seen to end: nothing happens
  EXPECT_EQ(child.read_line(Output::out, deadline_in(kPatience)), std::unexpected(ReadStop::ended));
}

// The deadline leaves the child (slow to start under Wine) time to write first.
TEST(Subprocess, RunKillsAtTheDeadlineAndKeepsWhatWasWritten) {
  const auto start = Clock::now();
  const SubprocessResult r = run(talker({"hang"}), {}, deadline_in(5s));
  EXPECT_GE(ms_since(start), 5000);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, Subprocess::killed_status);
  EXPECT_EQ(r.out, "hanging\n");
}

TEST(Subprocess, ExitCodeOfANormalExitIsReturned) {
  for (int code : {0, 1, 2, 3, 127, 255}) {
    const SubprocessResult r = run(reporter({"exit", std::to_string(code)}));
    EXPECT_EQ(r.exit_code, code) << code;
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(Subprocess, MissingProgramFailsToStartAndLeavesNoHandleOpen) {
  SubprocessOptions o;
  o.program = test::bin_dir() / "no-such-program";
  o.in = Stdio::pipe;
  // Warm up whatever the first call sets up once per process.
  (void)Subprocess::start(o);
  const int before = test::open_handle_count();
  for (int i = 0; i < 3; ++i) {
    const auto child = Subprocess::start(o);
    ASSERT_FALSE(child.has_value());
    EXPECT_FALSE(child.error().empty());
  }
  EXPECT_EQ(test::open_handle_count(), before);
  EXPECT_FALSE(run_subprocess(o).has_value());
}

TEST(Subprocess, ChildFinishedWithLeavesNoHandleOpen) {
  SubprocessOptions o = talker({"echo"});
  o.in = Stdio::pipe;
  (void)run(o, "warm\n");
  const int before = test::open_handle_count();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(o, "x\n").out, "x\n");
  {
    Subprocess killed = started(talker({"hang"}));
    (void)killed.read_line(Output::out, deadline_in(kPatience));
  }
  EXPECT_EQ(test::open_handle_count(), before);
}

TEST(Subprocess, OtherInheritableHandlesDoNotReachTheChild) {
  const test::LeakyPipe leaky = test::make_leaky_pipe();
  ASSERT_GE(leaky.write, 0);
  ASSERT_TRUE(test::handle_is_open(leaky.write));
  struct Case {
    Stdio in, out, err;
  } cases[] = {
      {Stdio::pipe, Stdio::pipe, Stdio::pipe},
      {Stdio::null, Stdio::pipe, Stdio::null},
      {Stdio::inherit, Stdio::pipe, Stdio::inherit},
  };
  for (const Case& c : cases) {
    SubprocessOptions o = reporter({"probe", std::to_string(leaky.write)});
    o.in = c.in;
    o.out = c.out;
    o.err = c.err;
    EXPECT_EQ(run(o).out, "closed");
  }
  test::close_handle(leaky.read);
  test::close_handle(leaky.write);
}

TEST(Subprocess, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {"plain",      "two words", "",           R"(say "hi")",
                                         R"(C:\dir\)", R"(a\\"b)",  R"(\\srv\x)", "caf\xC3\xA9",
                                         "tab\there",  "-",         "--flag=1",   "new\nline"};
  std::vector<std::string> argv = {"args"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string want;
  for (const std::string& a : args) want += std::to_string(a.size()) + ":" + a + "\n";
  EXPECT_EQ(run(reporter(argv)).out, want);
}

TEST(Subprocess, EmptyEnvironmentInheritsAndAListReplacesIt) {
  test::EnvGuard env;
  env.set("VURN_SPAWN_MARKER", "inherited");
  const auto has_line = [](const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
  };
  const std::string inherited = run(reporter({"env"})).out;
  EXPECT_TRUE(has_line(inherited, "VURN_SPAWN_MARKER=inherited")) << inherited;

  SubprocessOptions o = reporter({"env"});
  o.env = {{"VURN_ONLY", "caf\xC3\xA9"}, {"VURN_TOO", "2"}};
  const std::string own = run(o).out;
  EXPECT_TRUE(has_line(own, "VURN_ONLY=caf\xC3\xA9")) << own;
  EXPECT_TRUE(has_line(own, "VURN_TOO=2")) << own;
  EXPECT_FALSE(has_line(own, "VURN_SPAWN_MARKER=inherited")) << own;
}

TEST(Subprocess, StartsInTheWorkingDirectoryItIsGiven) {
  test::TempDir dir;
  const fs::path sub = dir.path() / "caf\xC3\xA9 dir";
  fs::create_directories(sub);
  SubprocessOptions o = talker({"cwd"});
  o.cwd = sub;
  EXPECT_EQ(fs::canonical(u8path(run(o).out)), fs::canonical(sub));
  EXPECT_EQ(fs::canonical(u8path(run(talker({"cwd"})).out)), fs::canonical(fs::current_path()));

  o.cwd = dir.path() / "missing";
  EXPECT_FALSE(Subprocess::start(o).has_value());
}

// A detached child starts in the folder it is given; one that does not
// exist fails the start, as it fails `start`.
TEST(Subprocess, DetachedChildStartsInTheWorkingDirectoryItIsGiven) {
  test::TempDir dir;
  const fs::path sub = dir.path() / "caf\xC3\xA9 dir";
  fs::create_directories(sub);
  SubprocessOptions o = reporter({"detached", to_utf8(dir.path())});
  o.cwd = sub;
  const auto pid = Subprocess::start_detached(o);
  ASSERT_TRUE(pid.has_value()) << pid.error();
  ASSERT_TRUE(test::eventually(kPatience, [&] { return util::exists(dir.path() / "child"); }));
  const std::string report = read_file(dir.path() / "child").value_or("");
  const auto at = report.find("cwd=");
  ASSERT_NE(at, std::string::npos) << report;
  const std::string cwd = report.substr(at + 4, report.find('\n', at) - at - 4);
  EXPECT_EQ(fs::canonical(u8path(cwd)), fs::canonical(sub));
  ASSERT_TRUE(touch_file(dir.path() / "go").has_value());
  EXPECT_TRUE(test::eventually(kPatience, [&] { return util::exists(dir.path() / "done"); }));

  o.cwd = dir.path() / "missing";
  EXPECT_FALSE(Subprocess::start_detached(o).has_value());
}

TEST(Subprocess, NullAndInheritedStreamsHaveNothingToRead) {
  SubprocessOptions o = reporter({"stdin"});
  o.in = Stdio::null;
  EXPECT_EQ(run(o).out, "0");

  o = reporter({"write", "to out", "to err"});
  o.out = Stdio::null;
  o.err = Stdio::null;
  Subprocess child = started(o);
  EXPECT_TRUE(child.ended(Output::out));
  EXPECT_TRUE(child.ended(Output::err));
  EXPECT_EQ(child.read_line(Output::out, deadline_in(kPatience)), std::unexpected(ReadStop::ended));
  EXPECT_FALSE(child.write_stdin("x"));
  EXPECT_TRUE(child.read_to_end(Deadline{}));
  EXPECT_EQ(child.wait(deadline_in(kPatience)), 0);
}

// A child that closed its input: writing to it fails and does not end the
// caller (no SIGPIPE reaches it). The child gets a window: under Wine the
// console host of a windowless child holds copies of its standard handles.
TEST(Subprocess, WritingToAChildThatClosedItsInputFailsQuietly) {
  SubprocessOptions o = talker({"close-input"});
  o.in = Stdio::pipe;
  o.no_window = false;
  Subprocess child = started(o);
  ASSERT_EQ(child.read_line(Output::out, deadline_in(kPatience)), "closed");
  const std::string big(1 << 20, 'x');
  (void)child.write_stdin(big);
  EXPECT_FALSE(child.flush_stdin(deadline_in(kPatience)));
  EXPECT_FALSE(child.write_stdin("more"));
  child.kill();
  EXPECT_EQ(child.wait(deadline_in(kPatience)), Subprocess::killed_status);
}

// A caller that stops reading an output closes its end: the child's writes
// there fail as when their reader went away, and its other streams go on.
TEST(Subprocess, ClosingAnOutputMakesTheChildsWritesThereFail) {
  SubprocessOptions o = talker({"write-after-input"});
  o.in = Stdio::pipe;
  Subprocess child = started(o);
  child.close_output(Output::out);
  EXPECT_TRUE(child.ended(Output::out));
  ASSERT_TRUE(child.write_stdin("go\n"));
  child.close_stdin();
  EXPECT_EQ(child.read_line(Output::err, deadline_in(kPatience)), "write failed");
  EXPECT_EQ(child.wait(deadline_in(kPatience)), 0);
  EXPECT_TRUE(child.read_to_end(deadline_in(kPatience)));
  EXPECT_EQ(child.take(Output::out), "");
  // Closing it again changes nothing.
  child.close_output(Output::out);
  EXPECT_TRUE(child.ended(Output::out));
}

// A grandchild holding the child's output open keeps the stream from ending,
// but not the wait for the child.
TEST(Subprocess, WaitEndsWithTheChildEvenWhileAGrandchildHoldsItsOutput) {
  Subprocess child = started(talker({"grandchild"}));
  const auto pid_line = child.read_line(Output::out, deadline_in(kPatience));
  ASSERT_TRUE(pid_line.has_value());
  const auto grandchild = static_cast<std::uint32_t>(std::stoul(*pid_line));
  EXPECT_EQ(child.wait(deadline_in(kPatience)), 0);
  EXPECT_FALSE(child.read_to_end(deadline_in(300ms)));
  EXPECT_FALSE(child.ended(Output::out));
  EXPECT_TRUE(test::process_alive(grandchild));
  // A loaded Wine once left the stream open a minute after one kill by
  // number. The grandchild is held, killed again until it has ended, so a
  // failure below tells whether it lived on or something else held its output.
  const auto held = util::HeldProcess::open(grandchild);
  ASSERT_TRUE(held);
  bool ended = false;
  for (int kill = 0; kill < 10 && !ended; ++kill) {
    held->kill();
    ended = held->wait_ended(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience) / 10);
  }
  EXPECT_TRUE(ended) << "the grandchild outlived its kills";
  EXPECT_TRUE(child.read_to_end(deadline_in(kPatience)));
}

// A child that answered and ended while a grandchild it started still holds
// its output (an agent's tool left running): the run ends with the child and
// keeps every byte the child wrote, far from the deadline that would kill it.
TEST(Subprocess, RunEndsWithTheChildWhileAGrandchildHoldsItsOutput) {
  // Sizes around a pipe buffer and several of them: the last part of each
  // is still in the pipe when the child ends.
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{4095},
                                  std::size_t{65536}, std::size_t{300000}}) {
    const SubprocessResult r = run(talker({"answer-and-leave", std::to_string(bytes)}));
    EXPECT_FALSE(r.timed_out) << bytes << ": the run waited for the grandchild";
    EXPECT_EQ(r.exit_code, 0) << bytes;
    EXPECT_EQ(r.out.size(), bytes);
    EXPECT_TRUE(r.out == pattern_bytes(bytes)) << bytes << ": the output differs";
    ASSERT_TRUE(r.err.starts_with("grandchild ")) << r.err;
    const auto grandchild = static_cast<std::uint32_t>(std::stoul(r.err.substr(11)));
    EXPECT_TRUE(test::process_alive(grandchild)) << bytes;
    util::kill_process(grandchild);
  }
}

TEST(Subprocess, DestroyingARunningChildEndsIt) {
  std::uint32_t pid = 0;
  {
    Subprocess child = started(talker({"hang"}));
    pid = child.pid();
    ASSERT_EQ(child.read_line(Output::out, deadline_in(kPatience)), "hanging");
    Subprocess moved = std::move(child);
    EXPECT_EQ(moved.pid(), pid);
  }
  EXPECT_FALSE(test::process_alive(pid));
}

}  // namespace
}  // namespace vurn::util
