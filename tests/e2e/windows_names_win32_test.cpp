// The live commands on Windows meet ids that Windows cannot hold as file
// names (its device names): each refuses them with the one line the
// messaging commands give, before any file is touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/hostile_inputs.h"
#include "e2e/perch_home.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;

class WindowsNamesInLiveCommands : public test::PerchHome {};

TEST_F(WindowsNamesInLiveCommands, ADeviceNameIsRefusedLikeEverywhereElse) {
  add({.id = "alpha", .state = common::PerchState::Live});
  for (const std::string id : {"NUL", "con", "COM1", "Lpt9", "AUX", "prn"}) {
    const std::vector<std::vector<std::string>> commands = {
        {"live", "start", id},
        {"live", "revive", id},
        {"live", "signoff", id},
        {"signoff", id},
        {"stash", id},
        {"live", "commune", id},
        {"live", "context-save", id, "summary"},
        {"live", "amend-signoff", id, "more"},
        {"live", "psyche-download", id},
        {"live", "clear-psyche", id},
        {"live", "stop", id},
        {"live", "boot-spine", id},
        {"live", "fork", "alpha", id},
        {"live", "fork", id, "alpha"},
    };
    const std::string line = "invalid perch id '" + id + "': it is a device name on Windows\n";
    for (const auto& args : commands) {
      const auto r = vurn(args, "body");
      EXPECT_EQ(r.exit_code, 2) << test::joined(args) << ": " << r.err;
      EXPECT_EQ(r.out, "") << test::joined(args);
      EXPECT_EQ(r.err, line) << test::joined(args);
    }
  }
  // Nothing was made for them: the only perch is the one there was.
  EXPECT_EQ(test::entry_names(common::vurnery_dir().value()), std::vector<std::string>{"alpha"});
  EXPECT_FALSE(fs::exists(common::psyche_dir().value() / "NUL.md"));
}

}  // namespace
}  // namespace vurn
