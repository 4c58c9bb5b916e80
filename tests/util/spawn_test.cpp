/*
 * Exercises the spawn functions with the spawn_child helper, whose first argument selects a
 * behavior such as echoing arguments, flooding a stream, printing its folder or environment, or
 * detaching. Captured runs check that both output streams arrive byte for byte. They also check
 * that arguments, working folder, exit code and environment arrive as asked, and that no caller
 * handle leaks in or stays open. Detached children report through a temporary folder: they write a
 * child report, wait for a go file and then create done, so a test can observe them while they are
 * alive.
 */
#include "util/spawn.h"
#include "support/eventually.h"
#include "support/text_of.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "support/os_probe.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/path.h"

namespace vurn::util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::EnvGuard;
using test::TempDir;

fs::path child() { return test::bin_path("spawn_child"); }

// Records a spawn failure as a test failure but still returns an empty CapturedOutput, so the
// calling test carries on to its own checks.
CapturedOutput run(const std::vector<std::string>& args, const EnvList& env = {}) {
  auto r = spawn_capture_no_inherit(child(), args, env);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or(CapturedOutput{});
}

// Reads key=value lines into a map, splitting at the first '=' so a value may hold more; lines
// without '=' are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> read_report(const fs::path& p) {
  std::map<std::string, std::string> out;
  for (const std::string& line : test::lines_of(util::read_file(p).value_or(""))) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

TEST(SpawnCapture, KeepsBothStreamsApartAndUnaltered) {
  const std::string out = "line one\r\nline two\n\xC3\xA9";
  const std::string err = "warning: \"quoted\"\n";
  const CapturedOutput r = run({"write", out, err});
  EXPECT_EQ(r.stdout_bytes, out);
  EXPECT_EQ(r.stderr_bytes, err);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(SpawnCapture, ArgumentsArriveUnchanged) {
  // The list mixes spaces, an empty string, quotes, trailing and doubled backslashes, a share
  // prefix, UTF-8 and a tab, each a place where quoting an argument must be exact.
  const std::vector<std::string> args = {"plain",      "two words", "",           R"(say "hi")",
                                         R"(C:\dir\)", R"(a\\"b)",  R"(\\srv\x)", "caf\xC3\xA9",
                                         "tab\there",  "-",         "--flag=1"};
  std::vector<std::string> argv = {"args"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string want;
  // The child prints each argument as its byte length, a colon and the bytes, so "two words"
  // becomes "9:two words\n" and the empty argument becomes "0:\n".
  for (const std::string& a : args) want += std::to_string(a.size()) + ":" + a + "\n";
  EXPECT_EQ(run(argv).stdout_bytes, want);
}

TEST(SpawnCapture, EightMegabytesOnStandardErrorAloneDoNotBlock) {
  // 8u << 20 is 8,388,608 bytes, written to standard error alone, so the capture must drain that
  // stream to the end while standard output stays silent.
  constexpr std::size_t kSize = 8u << 20;
  const CapturedOutput r = run({"flood", "err", std::to_string(kSize)});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.stdout_bytes.empty());
  ASSERT_EQ(r.stderr_bytes.size(), kSize);
  // Samples every 65,521st byte against the pattern (i % 65536) % 251; at i = 65521 the expected
  // byte is 65521 % 251 = 10. Because 65,521 is not a multiple of 65,536, the samples fall at
  // changing offsets.
  for (std::size_t i = 0; i < kSize; i += 65521) {
    ASSERT_EQ(static_cast<unsigned char>(r.stderr_bytes[i]), (i % 65536) % 251) << i;
  }
}

TEST(SpawnCapture, BothStreamsFloodedAtOnceComplete) {
  constexpr std::size_t kSize = 4u << 20;
  // 4u << 20 is 4,194,304 bytes on each stream at once, and the two captures must be equal as well
  // as full length.
  const CapturedOutput r = run({"flood", "both", std::to_string(kSize)});
  EXPECT_EQ(r.stdout_bytes.size(), kSize);
  EXPECT_EQ(r.stderr_bytes.size(), kSize);
  EXPECT_EQ(r.stdout_bytes, r.stderr_bytes);
}

TEST(SpawnCapture, StartsInTheGivenFolderOrTheCallersOwn) {
  TempDir dir;
  const fs::path folder = dir.path() / util::u8path("w\xC3\xA9 rk");
  fs::create_directories(folder);
  // The folder name holds a space and a non-ASCII letter, and the child's report is compared with
  // the canonical path, so it must name the fully resolved folder.
  const auto in_folder = spawn_capture_no_inherit(child(), {"cwd"}, {}, folder);
  ASSERT_TRUE(in_folder) << in_folder.error();
  EXPECT_EQ(fs::path(util::u8path(in_folder->stdout_bytes)), fs::canonical(folder));
  // Without a folder argument the child starts in the caller's current folder.
  EXPECT_EQ(fs::path(util::u8path(run({"cwd"}).stdout_bytes)), fs::canonical(fs::current_path()));
  // A folder that does not exist fails the start: the child never runs elsewhere.
  EXPECT_FALSE(spawn_capture_no_inherit(child(), {"cwd"}, {}, dir.path() / "missing"));
}

TEST(SpawnCapture, ExitCodeOfANormalExitIsReturned) {
  // Codes from 0 up to 255 come back exactly as the child gave them.
  for (int code : {0, 1, 2, 3, 255}) {
    EXPECT_EQ(run({"exit", std::to_string(code)}).exit_code, code) << code;
  }
}

TEST(SpawnCapture, ChildHasNoStandardInput) { EXPECT_EQ(run({"stdin"}).stdout_bytes, "0"); }

TEST(SpawnCapture, OtherInheritableHandlesDoNotReachTheChild) {
  const test::LeakyPipe pipe = test::make_leaky_pipe();
  ASSERT_GE(pipe.write, 0);
  ASSERT_TRUE(test::handle_is_open(pipe.write));
  // The pipe's write end is inheritable on purpose; its number goes to the child, which must find
  // it closed on its side.
  EXPECT_EQ(run({"probe", std::to_string(pipe.write)}).stdout_bytes, "closed");
  test::close_handle(pipe.read);
  test::close_handle(pipe.write);
}

TEST(SpawnCapture, EmptyEnvironmentListInheritsAndAPairReplacesIt) {
  EnvGuard env;
  env.set("VURN_SPAWN_MARKER", "inherited");
  // An empty list passes the caller's environment on, marker included.
  const auto inherited = test::lines_of(run({"env"}).stdout_bytes);
  EXPECT_NE(std::find(inherited.begin(), inherited.end(), "VURN_SPAWN_MARKER=inherited"),
            inherited.end());

  const auto own = test::lines_of(run({"env"}, {{"VURN_ONLY", "caf\xC3\xA9"}}).stdout_bytes);
  EXPECT_NE(std::find(own.begin(), own.end(), "VURN_ONLY=caf\xC3\xA9"), own.end());
  // With a pair list, no line may start with the marker and no name may be PATH in any letter
  // case, so the list is the whole environment.
  for (const std::string& line : own) {
    EXPECT_NE(line.rfind("VURN_SPAWN_MARKER=", 0), 0u) << line;
    std::string name = line.substr(0, line.find('='));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    EXPECT_NE(name, "PATH") << line;
  }
}

TEST(SpawnCapture, LeavesNoHandleOpen) {
  const int before = test::open_handle_count();
  // Three runs in a row, so a handle lost on each run would change the count by at least three.
  for (int i = 0; i < 3; ++i) run({"write", "x", "y"});
  EXPECT_EQ(test::open_handle_count(), before);
}

// A detached child whose parent exits: the capture of the parent ends as soon
// as the parent does, which it could not if the child held the parent's
// standard output or error; the child runs on and is the process whose id
// the parent was given.
TEST(SpawnDetached, ChildOutlivesItsParentAndHoldsNoneOfItsHandles) {
  TempDir dir;
  // With the detach command, the parent spawns a detached child, prints that child's id and exits.
  const CapturedOutput parent = run({"detach", util::to_utf8(dir.path())});
  ASSERT_EQ(parent.exit_code, 0) << parent.stderr_bytes;
  ASSERT_TRUE(test::eventually(60s, [&] { return util::exists(dir.path() / "child"); }));
  // done appears only after go is created below, so its absence shows the child was still waiting
  // when the capture returned.
  EXPECT_FALSE(util::exists(dir.path() / "done")) << "the capture waited for the child";

  const auto report = read_report(dir.path() / "child");
  EXPECT_EQ(report.at("pid"), parent.stdout_bytes);
  const auto pid = static_cast<std::uint32_t>(std::stoul(parent.stdout_bytes));
  EXPECT_TRUE(test::process_alive(pid));
  // The child reports yes when its standard streams are null, and where this platform has sessions
  // its session id must differ from this process's.
  EXPECT_EQ(report.at("null"), "yes");
  if (test::session_id() >= 0) {
    EXPECT_NE(report.at("sid"), std::to_string(test::session_id()));
  }

  (void)util::touch_file(dir.path() / "go");
  // Creating go releases the child, which then creates done.
  EXPECT_TRUE(test::eventually(60s, [&] { return util::exists(dir.path() / "done"); }));
}

TEST(SpawnDetached, ReturnsTheChildsPidAndLeaksNoHandleOfTheCaller) {
  TempDir dir;
  const test::LeakyPipe pipe = test::make_leaky_pipe();
  ASSERT_GE(pipe.write, 0);
  const auto pid = spawn_detached_no_inherit(child(), {"detached", util::to_utf8(dir.path())}, {});
  ASSERT_TRUE(pid.has_value()) << pid.error();
  test::close_handle(pipe.write);
  // With the write end held by the child this read would last as long as the child.
  EXPECT_TRUE(test::reads_eof(pipe.read));
  test::close_handle(pipe.read);

  ASSERT_TRUE(test::eventually(60s, [&] { return util::exists(dir.path() / "child"); }));
  EXPECT_FALSE(util::exists(dir.path() / "done"));
  // The id returned by the spawn is the id the child saw for itself.
  EXPECT_EQ(read_report(dir.path() / "child").at("pid"), std::to_string(*pid));
  EXPECT_TRUE(test::process_alive(*pid));
  (void)util::touch_file(dir.path() / "go");
  EXPECT_TRUE(test::eventually(60s, [&] { return util::exists(dir.path() / "done"); }));
}

TEST(SpawnDetached, EmptyEnvironmentListInheritsAndAPairReplacesIt) {
  EnvGuard env;
  env.set("VURN_SPAWN_MARKER", "inherited");
  struct Case {
    EnvList list;
    const char* marker;
    const char* only;
  } cases[] = {
      {{}, "inherited", "-"},
      {{{"VURN_ONLY", "1"}}, "-", "1"},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder with go already present, so the child runs straight through to
    // done.
    TempDir dir;
    (void)util::touch_file(dir.path() / "go");
    const auto pid =
        spawn_detached_no_inherit(child(), {"detached", util::to_utf8(dir.path())}, c.list);
    ASSERT_TRUE(pid.has_value()) << pid.error();
    ASSERT_TRUE(test::eventually(60s, [&] { return util::exists(dir.path() / "done"); }));
    const auto report = read_report(dir.path() / "child");
    // The child reports "-" for a variable it does not have.
    EXPECT_EQ(report.at("VURN_SPAWN_MARKER"), c.marker);
    EXPECT_EQ(report.at("VURN_ONLY"), c.only);
  }
}

// spawn_child's "inherit-run" starts itself through spawn_wait_inherit_stdio,
// its environment the caller's with one override (environment_with), and passes
// the code on, so what its child prints reaches this capture.
TEST(SpawnWaitInheritStdio, ChildSharesTheStreamsAndGetsTheOverridesOnTop) {
  EnvGuard env;
  env.set("VURN_SPAWN_MARKER", "kept");
  env.set("VURN_OVERRIDDEN", "old");
  const fs::path helper = test::bin_path("spawn_child");
  const auto r =
      spawn_capture_no_inherit(helper, {"inherit-run", "VURN_OVERRIDDEN", "new", "env"}, {});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exit_code, 0) << r->stderr_bytes;
  const auto env_lines = test::lines_of(r->stdout_bytes);
  // Counts exact lines, so the override must replace the old value rather than sit beside it.
  const auto has = [&](const std::string& l) {
    return std::count(env_lines.begin(), env_lines.end(), l);
  };
  EXPECT_EQ(has("VURN_SPAWN_MARKER=kept"), 1);
  EXPECT_EQ(has("VURN_OVERRIDDEN=new"), 1);
  EXPECT_EQ(has("VURN_OVERRIDDEN=old"), 0);

  // Exit code 7 of the inner child comes back as the helper's own code.
  const auto code = spawn_capture_no_inherit(helper, {"inherit-run", "X", "1", "exit", "7"}, {});
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->exit_code, 7);

  const auto err =
      spawn_capture_no_inherit(helper, {"inherit-run", "X", "1", "write", "", "to err"}, {});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->stderr_bytes, "to err");
}

TEST(SpawnWaitInheritStdio, MissingExecutableIsAnError) {
  // A missing program gives an error rather than an exit code.
  EXPECT_FALSE(spawn_wait_inherit_stdio(test::bin_dir() / "no-such-program", {}, {}).has_value());
}

}  // namespace
}  // namespace vurn::util
