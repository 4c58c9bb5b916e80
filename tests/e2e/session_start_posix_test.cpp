// The session-start hooks with nothing of a normal environment: started
// through `env -i`, so no variable names a data home.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/hostile_inputs.h"
#include "support/run_process.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/path.h"

namespace vurn {
namespace {

// A well-formed session id; the tests below never vary it.
constexpr const char* kSession = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// Runs the built vurn through /usr/bin/env -i, so it starts with an empty environment. Each entry
// of `variables` is a NAME=value word placed before the program path, so env sets only those. For
// example, {"CLAUDE_ENV_FILE=/tmp/d/env.sh"} gives: env -i CLAUDE_ENV_FILE=/tmp/d/env.sh <vurn>
// <hook>.
test::ProcessResult bare(const std::string& hook, const std::vector<std::string>& variables,
                         const std::string& input) {
  std::vector<std::string> args{"-i"};
  args.insert(args.end(), variables.begin(), variables.end());
  args.push_back(util::to_utf8(test::bin_path("vurn")));
  args.push_back(hook);
  return test::run_process("/usr/bin/env", args, input);
}

// Every hostile input meets both hooks, and each pair must end quietly with nothing on standard
// output.
TEST(SessionStartBare, AnEmptyEnvironmentAndHostileInputEndWithExitZero) {
  for (const auto& input : test::hostile_hook_inputs(kSession)) {
    for (const std::string hook : {"plugin-session-start", "session-resume"}) {
      const auto r = bare(hook, {}, input.text);
      test::expect_quiet_hook(r, hook + " with " + input.what, hook);
      EXPECT_EQ(r.out, "") << hook << " with " << input.what;
    }
  }
}

TEST(SessionStartBare, WithOnlyTheEnvironmentFileTheLinesStillGetWritten) {
  test::TempDir dir;
  const auto file = dir.path() / "env.sh";
  // Only the environment-file variable is set, and the input carries a source of "clear".
  const auto r = bare("plugin-session-start", {"CLAUDE_ENV_FILE=" + util::to_utf8(file)},
                      std::string(R"({"session_id":")") + kSession + R"(","source":"clear"})");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // No variable names a home, so the settings sync has nowhere to look.
  EXPECT_EQ(r.err, "[vurn] settings.json sync: no home dir\n");
  EXPECT_EQ(r.out, "");
  const auto text = util::read_file(file).value_or("");
  // The expected program path is the canonical form of the built binary, with the same UTF-8
  // conversion the file's text is compared in.
  const std::string exe = util::to_utf8(std::filesystem::canonical(test::bin_path("vurn")));
  EXPECT_EQ(text, "export VURN=\"" + exe + "\"\nexport LIVE=\"" + exe +
                      " live\"\nexport VURN_SESSION_ID=\"" + kSession + "\"\n");
}

}  // namespace
}  // namespace vurn
