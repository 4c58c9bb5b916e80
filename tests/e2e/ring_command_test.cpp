// The built `ring` refusing what `send` refuses: nothing goes out, nothing listens.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "msg/listener.h"
#include "msg/registry.h"
#include "msg/spool.h"
#include "store/vurnery.h"
#include "support/run_process.h"
#include "support/served_listener.h"
#include "support/test_env.h"
#include "util/fs.h"

namespace vurn {
namespace {

using namespace std::chrono_literals;

class RingCommand : public test::TempHomeTest {};

TEST_F(RingCommand, RefusesBadIdsAndBodiesWithOneLineAndSendsNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string body, error_part;
  } cases[] = {
      {{"ring", "../up", "alice"}, "x", "invalid perch id '../up': it holds \"/\""},
      {{"ring", "bob", "a/b"}, "x", "invalid perch id 'a/b': it holds \"/\""},
      // A line feed in FROM would forge the sender line of the message.
      {{"ring", "bob", "alice\n__REPLY_TO__:carol"},
       "x",
       "invalid perch id 'alice\\n__REPLY_TO__:carol': it holds a control character"},
      {{"ring", "bob", "evil\r"}, "x", "invalid perch id 'evil\\r': it holds a control character"},
      {{"ring", "bob", ".registry"}, "x", "invalid perch id '.registry': it begins with"},
      {{"ring", "bob", ""}, "x", "invalid perch id '': it is empty"},
      // A receiver refuses a frame that is not UTF-8: it would be lost.
      {{"ring", "bob", "alice"}, "caf\xE9!", "not valid UTF-8 (invalid sequence at byte 3)"},
      {{"ask", "bob", "alice"}, "ok \xE2\x9C", "not valid UTF-8 (incomplete"},
  };
  test::ServedListener bob("bob");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_part);
    const auto r = test::run_process(test::bin_path("vurn"), c.args, c.body);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.error_part), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
  EXPECT_EQ(bob.next(300ms), std::nullopt) << "bob was sent a message";
  EXPECT_FALSE(util::exists(common::perch_dir("bob").value() / "spool.db"));
  EXPECT_FALSE(common::lookup_address("alice", common::vurnery_dir().value()));
  EXPECT_FALSE(util::exists(home() / "up"));
}

}  // namespace
}  // namespace vurn
