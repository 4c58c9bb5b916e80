// A hook or a poll whose standard output is a full device or closed: what it took from
// the spool must stay waiting, and a hook still exits 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/spool.h"
#include "e2e/perch_home.h"
#include "util/path.h"

extern char** environ;

namespace vurn {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSession = "5e4d3c2b-1a09-4f8e-8d7c-6b5a49382716";

enum class Out { full_device, closed };

class SpoolDrainsPosix : public test::PerchHome {
 protected:
  void SetUp() override {
    PerchHome::SetUp();
    dir_ = add({.id = "mine", .session = kSession, .parent_pid = own_session()});
    for (const char* body : {"one", "two", "three"}) {
      ASSERT_TRUE(common::spool_message("mine", "peer", body, common::vurnery_dir()));
    }
    ids_ = ids();
  }
  std::vector<std::int64_t> ids() {
    std::vector<std::int64_t> out;
    const auto rows = common::peek_all("mine", common::vurnery_dir()).value();
    for (const auto& m : rows) out.push_back(m.id);
    return out;
  }

  /// Runs vurn with `args`, standard input from a file holding `input`,
  /// standard output as `out` says and standard error into a file; returns
  /// the wait status.
  int run(const std::vector<std::string>& args, const std::string& input, Out out) {
    const fs::path in_file = home() / "stdin";
    EXPECT_TRUE(util::write_file(in_file, input));
    std::vector<std::string> words{test::bin_path("vurn").string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_file.c_str(), O_RDONLY, 0);
    if (out == Out::full_device) {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_addclose(&actions, 1);
    }
    const fs::path err_file = home() / "stderr";
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    int status = -1;
    if (rc == 0) {
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    }
    err_ = util::read_file(err_file).value_or("");
    return status;
  }

  fs::path dir_;
  std::vector<std::int64_t> ids_;
  std::string err_;
};

TEST_F(SpoolDrainsPosix, AHookWithAFullOrClosedOutputExitsZeroAndLeavesItsRowsWaiting) {
  const std::string input = nlohmann::json{{"session_id", kSession}}.dump();
  for (const Out out : {Out::full_device, Out::closed}) {
    for (const char* hook : {"hook-check", "hook-prompt"}) {
      SCOPED_TRACE(std::string(hook) + (out == Out::closed ? " closed" : " /dev/full"));
      const int status = run({hook}, input, out);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << err_;
      EXPECT_EQ(ids(), ids_);
      EXPECT_TRUE(util::exists(dir_ / ".has-messages"));
    }
  }
  // Nothing was stored again: the same three rows, and a readable answer shows them.
  EXPECT_EQ(common::pending_count("mine", common::vurnery_dir()).value_or(-1), 3);
  const auto r = vurn({"hook-check"}, input);
  EXPECT_NE(r.out.find("two"), std::string::npos) << r.out;
  EXPECT_EQ(common::pending_count("mine", common::vurnery_dir()).value_or(-1), 0);
}

TEST_F(SpoolDrainsPosix, APollWithAFullOutputLeavesTheSpooledRowsWaiting) {
  for (const Out out : {Out::full_device, Out::closed}) {
    SCOPED_TRACE(out == Out::closed ? "closed" : "/dev/full");
    const int status = run({"poll", "mine"}, "", out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << err_;
    // The rows wait under their own ids: not marked, not stored a second time.
    EXPECT_EQ(ids(), ids_);
    EXPECT_TRUE(util::exists(dir_ / ".has-messages"));
  }
}

}  // namespace
}  // namespace vurn
