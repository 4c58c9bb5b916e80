#pragma once
// A throwaway data home with perches made to measure, and the built vurn run
// against it. The vurn child's parent is this test process, so a perch whose
// `parent_pid` is this process's id is the calling session's own perch.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/types.h"
#include "store/vurnery.h"
#include "support/run_process.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/slashes.h"

namespace vurn::test {

class PerchHome : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // A session variable of whoever runs the tests must not pick the perch.
    env.set("VURN_SESSION_ID", std::nullopt);
    // Nor may a session-start hook write into the environment file of a
    // session that runs the tests, or take it for a team session.
    env.set("CLAUDE_ENV_FILE", std::nullopt);
    env.set("CLAUDE_CODE_TEAM_NAME", std::nullopt);
  }

  struct Perch {
    std::string id;
    common::PerchState state = common::PerchState::Listener;
    common::PidValue pid = common::PidValue::text("BUSY");
    std::string session{};
    std::optional<std::uint32_t> parent_pid{};
    bool ready = true;
    /// The working directory the record names, where it names one.
    std::optional<std::filesystem::path> cwd{};
  };

  /// Writes the perch's record (and `ready` file) and returns its directory.
  std::filesystem::path add(const Perch& p) {
    const auto dir = common::perch_dir(p.id).value();
    std::filesystem::create_directories(dir);
    common::InfoJson info =
        common::InfoJson::make(p.id, "listen", 0, p.session, p.state, p.parent_pid, std::nullopt);
    info.pid = p.pid;
    if (p.cwd) info.cwd = util::to_forward_slashes(*p.cwd);
    EXPECT_TRUE(common::write_info(dir, info));
    if (p.ready) {
      EXPECT_TRUE(util::touch_file(dir / "ready"));
    }
    return dir;
  }

  /// The id of the session that runs vurn here: this test process.
  static std::uint32_t own_session() { return util::current_pid(); }

  ProcessResult vurn(const std::vector<std::string>& args, const std::string& input = {}) {
    return run_process(bin_path("vurn"), args, input);
  }
};

}  // namespace vurn::test
