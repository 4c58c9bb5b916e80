// The built `vurn send`, `deliver` and `reply` against a listening perch (a
// stream `vurn poll`) and against an absent one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "msg/listener.h"
#include "msg/protocol.h"
#include "msg/registry.h"
#include "msg/spool.h"
#include "poll/poll_loop.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "support/poll_registered.h"
#include "support/run_process.h"
#include "support/served_listener.h"
#include "support/spooled.h"
#include "support/streaming_child.h"
#include "support/test_env.h"
#include "util/ascii_case.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"
#include "util/process_tree.h"

namespace vurn {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;

class SendCommand : public test::TempHomeTest {
 protected:
  test::ProcessResult vurn(const std::vector<std::string>& args, const std::string& input) {
    return test::run_process(test::bin_path("vurn"), args, input);
  }
  fs::path root() const { return common::vurnery_dir().value(); }
  /// `vurn poll <id>`, once its listener is registered. An unpaced stream
  /// (a `--pulse-interval` run) takes every sender at once, where a paced
  /// one refuses those that come while it holds its next line back.
  std::unique_ptr<test::StreamingChild> listen_as(const std::string& id, bool paced = true) {
    std::vector<std::string> args{"poll", id};
    if (!paced) args.insert(args.end(), {"--pulse-interval", "36000"});
    auto poll = test::StreamingChild::start(test::bin_path("vurn"), args);
    if (!poll) throw std::runtime_error("vurn did not start");
    if (!test::poll_registered(*poll, id, 30s))
      throw std::runtime_error("poll did not register: " + poll->err_text());
    // The poll's record names this process as its session's process, as a
    // send started from here would find it: that send would go out as the
    // poll's perch. Here the poll stands for another session's.
    auto info = common::read_info(common::perch_dir(id).value()).value();
    info.parent_pid = std::nullopt;
    if (!common::write_info(common::perch_dir(id).value(), info))
      throw std::runtime_error("cannot rewrite the poll's record");
    return poll;
  }
  // The next line the poll printed, or "(none)".
  static std::string received(test::StreamingChild& poll, std::chrono::milliseconds limit = 20s) {
    return poll.read_line(limit).value_or("(none)");
  }
};

TEST_F(SendCommand, ToAListeningPerch) {
  struct Case {
    std::vector<std::string> args;
    std::string body, line;
  } cases[] = {
      {{"send", "bob", "alice"}, "hello", R"(<EVENT type="msg" from="alice">hello</EVENT>)"},
      {{"send", "bob", "alice", "--reply-to", "carol"},
       "answer carol",
       R"(<EVENT type="msg" from="carol">answer carol</EVENT>)"},
      {{"send", "--reply-to", "carol", "bob"}, "x", R"(<EVENT type="msg" from="carol">x</EVENT>)"},
      {{"deliver", "bob", "alice"},
       "by alias",
       R"(<EVENT type="msg" from="alice">by alias</EVENT>)"},
      {{"reply", "bob", "me"}, "old style", R"(<EVENT type="msg" from="me">old style</EVENT>)"},
      // No sender given and no perch of this session: anonymous.
      {{"send", "bob"}, "nobody", R"(<EVENT type="msg" from="">nobody</EVENT>)"},
      // The body is taken whole: line breaks, CR LF, NUL bytes, non-ASCII.
      {{"send", "bob", "alice"},
       "a\r\nb\n\x00z \xE2\x9C\x93\n"s,
       "<EVENT type=\"msg\" from=\"alice\">a\r<br>b<br>\x00z \xE2\x9C\x93<br></EVENT>"s},
      {{"send", "bob", "alice"}, "", R"(<EVENT type="msg" from="alice"></EVENT>)"},
  };
  // Sends one after another, as fast as this machine starts them: a paced
  // stream would take some of them from the spool instead.
  auto l = listen_as("bob", false);
  for (const auto& c : cases) {
    const auto r = vurn(c.args, c.body);
    EXPECT_EQ(r.exit_code, 0) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.out, "Delivered to bob (listener)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(received(*l), c.line);
  }
  EXPECT_TRUE(test::spooled("bob").empty());
  EXPECT_EQ(l->err_text(), "");
}

// A data home copied while its poll runs (a backup, a move) holds a
// registry row naming the original's listener: same id, a vurn poll alive
// at that pid, but serving another data home. A sender of the copy spools
// for the copy's perch; the original's poll is handed nothing.
TEST_F(SendCommand, ACopiedDataHomesSenderSpoolsInsteadOfReachingTheOriginal) {
  auto l = listen_as("bob");
  const test::TempDir copy;
  fs::copy(root(), copy.path() / "vurnery", fs::copy_options::recursive);
  env.set("VORQ_HOME", util::to_utf8(copy.path()));
  ASSERT_TRUE(common::lookup_address("bob", root())) << "the copy names the original's listener";

  const auto r = vurn({"send", "bob", "alice"}, "for the copy");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Spooled for bob (no listener)\n");
  const auto rows = test::spooled("bob");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, "for the copy");
  EXPECT_FALSE(common::lookup_address("bob", root())) << "the copy's stale row went";

  // The original's poll got nothing, and still gets its own home's mail.
  env.set("VORQ_HOME", util::to_utf8(home()));
  EXPECT_EQ(received(*l, 300ms), "(none)");
  const auto own = vurn({"send", "bob", "alice"}, "for the original");
  EXPECT_EQ(own.out, "Delivered to bob (listener)\n") << own.err;
  EXPECT_EQ(received(*l), R"(<EVENT type="msg" from="alice">for the original</EVENT>)");
  EXPECT_TRUE(test::spooled("bob").empty());
}

TEST_F(SendCommand, ToAnAbsentPerch) {
  const auto r = vurn({"send", "bob", "alice"}, "kept for later");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Spooled for bob (no listener)\n");
  // No perch record names "bob" (a typo?): kept all the same, and said.
  EXPECT_EQ(r.err,
            "vurn: warning: no perch named 'bob'; the message waits in its spool until a perch of "
            "that id is set up\n");
  const auto rows = test::spooled("bob");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "alice");
  EXPECT_EQ(rows[0].body, "kept for later");
  EXPECT_TRUE(util::exists(common::perch_dir("bob").value() / ".has-messages"));
  EXPECT_EQ(common::pending_count_non_deferred("bob", root()).value(), 1);
}

// The warning is for an id no perch record names, whichever way the
// message was spooled; a perch that is only offline spools silently.
TEST_F(SendCommand, OnlyAnIdWithoutAPerchRecordIsWarnedAbout) {
  const std::string warning =
      "vurn: warning: no perch named 'carol'; the message waits in its spool until a perch of "
      "that id is set up\n";
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
  };
  const Case before_setup[] = {
      {{"send", "carol"}, "Spooled for carol (no listener)\n", warning},
      {{"send", "carol", "--deferred"}, "Spooled for carol (deferred)\n", warning},
      {{"reply", "carol", "me"}, "Spooled for carol (no listener)\n", warning},
  };
  for (const Case& c : before_setup) {
    const auto r = vurn(c.args, "x");
    EXPECT_EQ(r.exit_code, 0) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  ASSERT_EQ(vurn({"setup", "carol"}, "").exit_code, 0);
  for (const Case& c : before_setup) {
    const auto r = vurn(c.args, "x");
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, "") << c.args.back();
  }
  EXPECT_EQ(common::pending_count("carol", root()).value(), 6);
}

TEST_F(SendCommand, DeferredGoesToTheSpoolEvenWithAListener) {
  auto l = listen_as("bob");
  const auto r = vurn({"send", "bob", "alice", "--deferred"}, "later");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Spooled for bob (deferred)\n");
  EXPECT_EQ(received(*l, 500ms), "(none)");
  const auto rows = test::spooled("bob");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "alice");
  EXPECT_EQ(rows[0].body, "later");
  EXPECT_EQ(common::pending_count_non_deferred("bob", root()).value(), 0);
}

TEST_F(SendCommand, AnOversizedBodyIsSpooledAndSaysWhy) {
  auto l = listen_as("bob");
  const std::string body(common::MAX_MESSAGE_BYTES, 'o');
  const auto r = vurn({"send", "bob"}, body);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Spooled for bob (message larger than 16777216 bytes, too large for a listener)\n");
  // Too long for a stream: the poll says it waits, and leaves it whole in
  // the spool for the hooks.
  EXPECT_EQ(received(*l), waiting_notice({"", body}));
  const auto rows = test::spooled("bob");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].body == body);
  EXPECT_EQ(common::pending_count_non_deferred("bob", root()).value(), 0);
}

TEST_F(SendCommand, FromDefaultsToTheSessionsOwnPerch) {
  // The child's session process is this process's Claude Code ancestor when
  // there is one, else this process (its direct parent).
  const auto mine = util::get_parent_pid();
  const auto table = util::snapshot_processes();
  ASSERT_TRUE(table);
  std::string name;
  if (mine) {
    if (const auto it = table->find(*mine); it != table->end()) name = it->second.exe_name;
  }
  const bool under_claude = util::ascii_lower(name).starts_with("claude");
  std::vector<std::pair<std::string, std::uint32_t>> perches = {
      {"via-parent", util::current_pid()}};
  if (under_claude) perches.emplace_back("via-claude", *mine);
  for (const auto& [id, parent] : perches) {
    fs::create_directories(common::perch_dir(id).value());
    ASSERT_TRUE(util::touch_file(common::ready_file(id).value()));
    ASSERT_TRUE(
        common::write_info(common::perch_dir(id).value(),
                           common::InfoJson::make(id, "listen", 1, "", common::PerchState::Listener,
                                                  parent, std::nullopt)));
  }
  auto l = listen_as("bob");
  const auto r = vurn({"send", "bob"}, "who am i");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(received(*l), R"(<EVENT type="msg" from=")"s +
                              (under_claude ? "via-claude" : "via-parent") +
                              R"(">who am i</EVENT>)");
}

TEST_F(SendCommand, RefusesBadInputWithOneLineAndStoresNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string body, error_part;
  } cases[] = {
      {{"send", "../up", "alice"}, "x", "invalid perch id '../up': it holds"},
      {{"send", "a/b"}, "x", "invalid perch id"},
      {{"send", ".."}, "x", "invalid perch id"},
      {{"reply", "c:x", "me"}, "x", "invalid perch id"},
      {{"send", "bob", "../alice"}, "x", "invalid perch id"},
      {{"send", "bob", "--reply-to", "evil\nbody"},
       "x",
       "invalid perch id 'evil\\nbody': it holds a control character"},
      {{"send", ".registry"}, "x", "invalid perch id '.registry': it begins with \".\""},
      {{"send", "bob", "alice"},
       "caf\xE9"
       "!",
       "not valid UTF-8 (invalid sequence at byte 3)"},
      {{"send", "bob", "alice", "--deferred"}, "ok \xE2\x9C", "not valid UTF-8 (incomplete"},
  };
  // A listener of this process: a message that went out would reach its
  // spool (the sender does not take this process for a poll of "bob").
  test::ServedListener l("bob");
  for (const auto& c : cases) {
    const auto r = vurn(c.args, c.body);
    EXPECT_EQ(r.exit_code, 2) << c.error_part;
    EXPECT_EQ(r.out, "") << c.error_part;
    EXPECT_NE(r.err.find(c.error_part), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
  EXPECT_EQ(l.next(300ms), std::nullopt);
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(root()))
    entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  // Only the listener's registry: no perch directory, no spool.
  for (const auto& e : entries) EXPECT_TRUE(e.starts_with(".registry")) << e;
  EXPECT_FALSE(util::exists(home() / "up"));
}

TEST_F(SendCommand, UsageErrorsExitTwo) {
  const auto r = vurn({"send"}, "x");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("<TARGET>"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vurn
