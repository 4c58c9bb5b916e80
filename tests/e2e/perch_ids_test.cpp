// Perch ids from outside, as every command that takes one sees them: the
// ids that name no perch are refused with the same one-line text before any
// path is built, and on Windows the spellings of one directory are one perch.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "msg/listener.h"
#include "msg/registry.h"
#include "msg/spool.h"
#include "store/id_validate.h"
#include "store/vurnery.h"
#include "support/poll_registered.h"
#include "support/run_process.h"
#include "support/streaming_child.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/one_line.h"
#include "util/path.h"

namespace vurn {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using util::one_line;
namespace fs = std::filesystem;

// Ids that break one-line outputs or collide with the data home's own files,
// refused everywhere.
const std::vector<std::string> kBadEverywhere = {
    "a\nb",
    "a\rb",
    "a\tb",
    "\x01x",
    "x\x7F",
    "line\n",
    ".registry",
    ".session-cache",
    ".hidden",
    "..",
    ".",
    "",
    "a/b",
    "c:x",
    // Longer than a file name may be.
    std::string(256, 'x'),
    std::string(300, 'y'),
};
// Names that Windows maps onto another name or onto a device.
const std::vector<std::string> kBadOnWindows = {
    "a.", "a ", "CON", "nul", "Aux.txt", "COM1", "lpt9.log", "PRN .x", "COM\xC2\xB9"};

class PerchIds : public test::TempHomeTest {
 protected:
  test::ProcessResult vurn(const std::vector<std::string>& args, const std::string& input = "x") {
    return test::run_process(test::bin_path("vurn"), args, input);
  }
  fs::path root() const { return common::vurnery_dir().value(); }
};

TEST_F(PerchIds, EveryCommandRefusesABadIdInOneLineAndTouchesNothing) {
  std::vector<std::string> bad = kBadEverywhere;
  if (common::windows_file_names())
    bad.insert(bad.end(), kBadOnWindows.begin(), kBadOnWindows.end());
  struct Command {
    std::vector<std::string> before, after;
    std::string role;
  };
  const std::vector<Command> commands = {
      {{"poll"}, {"--once", "--timeout", "10"}, ""},
      {{"setup"}, {}, ""},
      {{"send"}, {"alice"}, "target"},
      {{"send", "bob"}, {}, "sender"},
      {{"ring"}, {"alice"}, "target"},
      {{"ring", "alice"}, {}, "sender"},
      {{"send", "bob", "--reply-to"}, {}, "sender"},
      {{"reply"}, {}, "target"},
      {{"reply", "bob"}, {}, "sender"},
      {{"stop"}, {}, ""},
      {{"reboot"}, {}, ""},
      {{"list-working"}, {}, ""},
      // The hidden commands' perch ids of a live agent's Touch and Psyche.
      {{"_spine-wrapper", "s"}, {}, ""},
      {{"_touch-wrapper", "s"}, {}, ""},
      {{"_echo-commune", "0b7e2f4a-1c3d-4e5f-8a9b-0c1d2e3f4a5b", "s"}, {}, ""},
  };
  // A clean data home: every later entry would come from a refused id.
  const fs::path vurnery = root();
  for (const std::string& id : bad) {
    const auto refused = common::validate_perch_id(id);
    ASSERT_FALSE(refused) << common::printable_id(id);
    for (const Command& c : commands) {
      std::vector<std::string> args = c.before;
      args.push_back(id);
      args.insert(args.end(), c.after.begin(), c.after.end());
      const std::string what = args.front() + " " + common::printable_id(id);
      // An empty sender is an anonymous send.
      if (id.empty() && c.role == "sender") continue;
      const auto r = vurn(args);
      EXPECT_EQ(r.exit_code, 2) << what << ": " << r.err;
      EXPECT_EQ(r.out, "") << what;
      // One text for one fault, whichever command and whichever role.
      EXPECT_EQ(r.err, refused.error().display() + "\n") << what;
    }
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(vurnery))
    left.push_back(util::to_utf8(e.path().filename()));
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_EQ(test::entry_names(home()), std::vector<std::string>{"vurnery"});
  const auto list = vurn({"list"});
  EXPECT_EQ(list.out, "no perches\n");
}

// The commands that take an agent id (the live commands, the alarms, the
// hidden commands the program starts itself) refuse one that is not
// [A-Za-z0-9_-]{1,64} the same way: one line, exit 2, the data home as it was.
TEST_F(PerchIds, EveryCommandRefusesABadAgentIdInOneLineAndTouchesNothing) {
  const std::vector<std::string> bad = {"",
                                        "a.b",
                                        "bad id!",
                                        "caf\xC3\xA9",
                                        "../x",
                                        "a\nb",
                                        std::string(65, 'x'),
                                        std::string(300, 'y')};
  const std::string uuid = "0b7e2f4a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
  struct Command {
    std::vector<std::string> before, after;
    std::string prefix;  ///< what the line says before the check's own text
  };
  const std::vector<Command> commands = {
      {{"new-alarm"}, {"+5m", "x"}, "NEW-ALARM-INVALID: "},
      {{"live", "start"}, {}, ""},
      {{"live", "revive"}, {}, ""},
      {{"live", "boot-spine"}, {}, ""},
      {{"live", "commune"}, {}, ""},
      {{"live", "context-save"}, {"summary"}, ""},
      {{"live", "amend-signoff"}, {"words"}, ""},
      {{"live", "psyche-download"}, {}, ""},
      {{"live", "clear-psyche"}, {}, ""},
      {{"live", "signoff"}, {}, ""},
      {{"live", "stop"}, {}, ""},
      {{"signoff"}, {}, ""},
      {{"stash"}, {}, ""},
      {{"_psyche-wrapper"}, {"1", "1", "s"}, ""},
      {{"_spine-wrapper"}, {"t"}, ""},
      {{"_touch-wrapper"}, {"s-touch"}, ""},
      {{"_echo-commune", uuid}, {"p"}, ""},
  };
  const auto before = test::entry_names(home());
  for (const std::string& id : bad) {
    const std::string line = "invalid agent_id '" + id + "': must match [A-Za-z0-9_-]{1,64}";
    for (const Command& c : commands) {
      std::vector<std::string> args = c.before;
      args.push_back(id);
      args.insert(args.end(), c.after.begin(), c.after.end());
      const std::string what = args.front() + " " + args[1] + " " + common::printable_id(id);
      const auto r = vurn(args);
      EXPECT_EQ(r.exit_code, 2) << what << ": " << r.err;
      EXPECT_EQ(r.out, "") << what;
      // One line: a line break of the id is written as a blank.
      EXPECT_EQ(r.err, one_line(c.prefix + line) + "\n") << what;
    }
    // The fork names which of its two ids it refused.
    const auto src = vurn({"live", "fork", id, "dst"});
    EXPECT_EQ(src.exit_code, 2) << common::printable_id(id);
    EXPECT_EQ(src.err, one_line("INVALID_SRC:" + id + " (" + line + ")") + "\n");
    const auto dst = vurn({"live", "fork", "src", id});
    EXPECT_EQ(dst.exit_code, 2) << common::printable_id(id);
    EXPECT_EQ(dst.err, one_line("INVALID_NEW_ID:" + id + " (" + line + ")") + "\n");
  }
  EXPECT_EQ(test::entry_names(home()), before);
  EXPECT_EQ(test::entry_names(root()), std::vector<std::string>{});
}

// A perch id is no agent id: the perches another version makes for the
// longest agent id (its Psyche, its Touch, its workers) and any other name
// a directory can have are perches like any other: set up, sent to, listed,
// and found as the session's own by the session lookups.
TEST_F(PerchIds, PerchesOfTheLongestAgentIdAreReachable) {
  const std::string self(64, 's');
  // The longest agent id starts an agent as far as its ids go: the fork
  // stops only at the missing context.
  const auto fork = vurn({"live", "fork", "src", self});
  EXPECT_TRUE(fork.err.starts_with("NO_CONTEXT:src")) << fork.err;
  const std::string sessions[] = {
      "aaaaaaaa-1111-4222-8333-444444444444", "bbbbbbbb-1111-4222-8333-444444444444",
      "cccccccc-1111-4222-8333-444444444444", "dddddddd-1111-4222-8333-444444444444"};
  const std::string ids[] = {self + "-psyche", self + "-touch", self + "-w12",
                             std::string(65, 'x') + ".v2"};
  for (std::size_t k = 0; k < std::size(ids); ++k) {
    const std::string& id = ids[k];
    SCOPED_TRACE(id.size());
    env.set("VURN_SESSION_ID", sessions[k]);
    auto r = vurn({"setup", id});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = vurn({"send", id, "bob"}, "to a long id");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Spooled for " + id + " (no listener)\n");
    EXPECT_EQ(common::pending_count(id, root()).value_or(-1), 1);
    r = vurn({"whoami"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(id), std::string::npos) << r.out;
    // The session's hook hands the message out.
    r = vurn({"hook-check"}, R"({"session_id":")" + sessions[k] + R"("})");
    EXPECT_NE(r.out.find("to a long id"), std::string::npos) << r.out;
    EXPECT_EQ(common::pending_count(id, root()).value_or(-1), 0);
    // Out of service, so that the next session's lookup does not find it by
    // the process that ran both.
    r = vurn({"stop", id});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  env.set("VURN_SESSION_ID", std::nullopt);
  const auto list = vurn({"list"});
  for (const std::string& id : ids) EXPECT_NE(list.out.find(id), std::string::npos) << list.out;
}

// The faults every command that takes a perch meets read the same from each
// of them, with the same exit status.
TEST_F(PerchIds, EachSharedFaultHasOneTextFromEveryCommand) {
  env.set("VURN_SESSION_ID", "11111111-2222-3333-4444-555555555555");
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int exit_code;
  };
  const Case cases[] = {
      {{"stop", "ghost"}, "no perch named 'ghost'\n", 1},
      {{"reboot", "ghost"}, "no perch named 'ghost'\n", 1},
      {{"whoami"}, "no perch belongs to this session\n", 1},
      {{"stop"}, "no perch belongs to this session\n", 1},
      {{"reboot"}, "no perch belongs to this session\n", 1},
      {{"live", "commune"}, "no perch belongs to this session\n", 1},
      {{"live", "psyche-download"}, "no perch belongs to this session\n", 1},
      {{"live", "stop"}, "no perch belongs to this session\n", 1},
      {{"ring", "bob"}, "no perch belongs to this session\n", 1},
  };
  for (const Case& c : cases) {
    const auto r = vurn(c.args);
    EXPECT_EQ(r.err, c.err) << c.args.front();
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.front();
    EXPECT_EQ(r.out, "") << c.args.front();
  }
}

TEST_F(PerchIds, WindowsOnlyNamesAreOrdinaryIdsElsewhere) {
  if (common::windows_file_names()) GTEST_SKIP() << "these names are refused here";
  for (const std::string& id : kBadOnWindows) {
    const auto r = vurn({"setup", id});
    EXPECT_EQ(r.exit_code, 0) << common::printable_id(id) << ": " << r.err;
    EXPECT_TRUE(util::exists(common::info_file(id).value())) << common::printable_id(id);
  }
}

// Where the file system ignores case, "Alpha" and "alpha" are one directory:
// one perch, one registry row, and mail for either spelling reaches the one
// listener. Elsewhere they are two perches.
TEST_F(PerchIds, SpellingsOfOneDirectoryAreOnePerch) {
  auto poll = test::StreamingChild::start(test::bin_path("vurn"), {"poll", "Alpha"});
  ASSERT_TRUE(poll);
  ASSERT_TRUE(test::poll_registered(*poll, "Alpha", 30s)) << poll->err_text();

  const auto sent = vurn({"send", "alpha", "bob"}, "for the one perch");
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  if (common::perch_ids_ignore_case()) {
    EXPECT_EQ(sent.out, "Delivered to alpha (listener)\n");
    EXPECT_EQ(poll->read_line(20s), R"(<EVENT type="msg" from="bob">for the one perch</EVENT>)");

    // A listener for the other spelling takes the one row over, as a second
    // poll of the same id does.
    auto second = common::PerchListener::make("ALPHA", 500ms);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(common::lookup_address("alpha", root()), second->address());
    EXPECT_EQ(common::lookup_address("Alpha", root()), second->address());
    auto db = common::registry_open(root());
    ASSERT_TRUE(db);
    auto rows = db->query_row("SELECT count(*) FROM agents", {},
                              [](const util::sqlite::Statement& s) { return s.get_int64(0); });
    ASSERT_TRUE(rows && *rows);
    EXPECT_EQ(**rows, 1);
  } else {
    EXPECT_EQ(sent.out, "Spooled for alpha (no listener)\n");
    EXPECT_EQ(common::pending_count("alpha", root()), 1);
    EXPECT_EQ(poll->read_line(300ms), std::nullopt);
  }
}

}  // namespace
}  // namespace vurn
