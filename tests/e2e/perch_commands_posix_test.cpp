// The stop commands where the perch cannot be taken out of service: a perch
// directory its caller may not change (file modes bind only a caller
// without root's rights, so vurn runs through the helper that drops them).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/perch_home.h"
#include "support/reach_posix.h"
#include "support/run_process.h"
#include "util/fs.h"
#include "util/path.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;

class StopReadOnlyPerch : public test::PerchHome {
 protected:
  test::ProcessResult unprivileged(std::vector<std::string> args) {
    args.insert(args.begin(), util::to_utf8(test::bin_path("vurn")));
    return test::run_process(test::bin_path("unprivileged_posix"), args, "");
  }
};

TEST_F(StopReadOnlyPerch, AStopThatCannotTakeThePerchOutOfServiceSaysSoAndFails) {
  if (const auto why = test::unreachable_as_nobody({home(), test::bin_dir()})) GTEST_SKIP() << *why;
  const fs::path dir = add({.id = "p", .state = common::PerchState::Live});
  // Readable and searchable by everyone, writable by nobody who minds modes.
  const auto read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  for (const fs::path& d : {home(), home() / "vurnery", dir}) fs::permissions(d, read_only);
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"stop", "p"}, "vurn: could not stop p: cannot remove "},
      {{"reboot", "p"}, "vurn: could not stop p: cannot remove "},
      {{"live", "stop", "p"}, "live stop: p is still in service"},
      {{"live", "signoff", "p", "no"}, "but p is still in service: cannot remove "},
  };
  for (const auto& c : cases) {
    const auto r = unprivileged(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0] << ": " << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args[0] << ": " << r.err;
    EXPECT_TRUE(util::exists(dir / "ready")) << c.args[0];
  }
  for (const fs::path& d : {home(), home() / "vurnery", dir})
    fs::permissions(d, fs::perms::owner_all);
}

}  // namespace
}  // namespace vurn
