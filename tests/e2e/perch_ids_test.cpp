// Perch ids from outside, as every command that takes one sees them: the
// ids that name no perch are refused with the same one-line text before any
// path is built, and on Windows the spellings of one directory are one perch.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "msg/listener.h"
#include "msg/registry.h"
#include "msg/spool.h"
#include "store/id_validate.h"
#include "store/vurnery.h"
#include "support/run_process.h"
#include "support/streaming_child.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/path.h"

namespace vurn {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;

// Ids that break one-line outputs or collide with the data home's own files,
// refused everywhere.
const std::vector<std::string> kBadEverywhere = {
    "a\nb",           "a\rb",    "a\tb", "\x01x", "x\x7F", "line\n", ".registry",
    ".session-cache", ".hidden", "..",   ".",     "",      "a/b",    "c:x",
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
      {{"stop"}, {}, ""},
      {{"reboot"}, {}, ""},
      {{"list-working"}, {}, ""},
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
  const auto list = vurn({"list"});
  EXPECT_EQ(list.out, "no perches\n");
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
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (common::lookup_pid("Alpha", root()) != poll->pid()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << poll->err_text();
    ASSERT_FALSE(poll->output_ended()) << poll->err_text();
    std::this_thread::sleep_for(5ms);
  }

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
