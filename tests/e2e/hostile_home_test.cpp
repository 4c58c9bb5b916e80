// The built vurn on a machine that gets in its way: no variable naming a data
// home, a data home that cannot be made, a perch id no file system takes, and
// records nested far too deep. Commands end with one line on standard error;
// hooks exit 0 and print nothing but hook JSON, whatever they are given.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/hostile_inputs.h"
#include "e2e/perch_home.h"
#include "msg/spool.h"
#include "store/vurnery.h"
#include "util/fs.h"
#include "util/path.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using test::expect_one_line_error;
using test::expect_quiet_hook;
using test::joined;

constexpr const char* kSession = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

class HostileHome : public test::PerchHome {
 protected:
  // Takes every variable that can name a data home out of the environment,
  // as `env -i` does.
  void unset_home_variables() {
    for (const char* name : {"VORQ_HOME", "XDG_DATA_HOME", "HOME", "LOCALAPPDATA", "USERPROFILE",
                             "CLAUDE_CONFIG_DIR"}) {
      env.set(name, std::nullopt);
    }
  }
  // The caller's perch with one message waiting, so a hook goes all the way
  // to parsing its input.
  void raise_a_message() {
    ASSERT_TRUE(common::spool_message("mine", "alpha", "waiting", common::vurnery_dir().value()));
  }
};

TEST_F(HostileHome, WithoutAnyHomeVariableCommandsSayWhyAndHooksStayQuiet) {
  unset_home_variables();
  // The text the data home's own rule gives on this platform.
  const std::string message = common::platform_default().error().message + "\n";
  for (const auto& args : test::data_home_commands()) {
    const auto r = vurn(args, "body");
    EXPECT_EQ(r.exit_code, 1) << joined(args);
    EXPECT_EQ(r.out, "") << joined(args);
    EXPECT_EQ(r.err, message) << joined(args);
  }
  for (const std::string& hook : test::hook_commands()) {
    expect_quiet_hook(vurn({hook}, test::hook_input(kSession)), hook, hook);
  }
}

TEST_F(HostileHome, AHomeThatCannotBeMadeEndsEveryCommandWithOneLine) {
  ASSERT_TRUE(util::write_file(home() / "file", "x"));
  struct Case {
    const char* what;
    fs::path vorq_home;
    const char* start;
  } cases[] = {
      // One name longer than any file system allows.
      {"a 300-byte name", home() / std::string(300, 'h'), "Failed to create VORQ_HOME directory: "},
      {"below a file", home() / "file" / "home", "Failed to create VORQ_HOME directory: "},
      {"a file as the home", home() / "file", "Failed to create vurnery directory: "},
  };
  for (const Case& c : cases) {
    env.set("VORQ_HOME", util::to_utf8(c.vorq_home));
    for (const auto& args : test::data_home_commands()) {
      const auto r = vurn(args, "body");
      if (c.vorq_home == home() / "file" && args[0] == "doctor") {
        // doctor reports a vurnery it cannot make as one of its findings.
        EXPECT_EQ(r.exit_code, 1) << c.what;
        EXPECT_NE(r.out.find("unusable vurnery directory"), std::string::npos) << r.out;
        continue;
      }
      expect_one_line_error(r, c.start, std::string(c.what) + ": " + joined(args));
    }
    for (const std::string& hook : test::hook_commands()) {
      expect_quiet_hook(vurn({hook}, test::hook_input(kSession)), std::string(c.what) + ": " + hook,
                        hook);
    }
  }
}

TEST_F(HostileHome, APerchIdNoFileSystemTakesIsAOneLineError) {
  const std::string id(256, 'p');
  const std::vector<std::vector<std::string>> commands = {
      {"send", id},       {"send", "--deferred", id},
      {"setup", id},      {"poll", id, "--once", "--timeout", "10"},
      {"stop", id},       {"reboot", id},
      {"ring", id, "me"},
  };
  add({.id = "me"});
  for (const auto& args : commands) {
    const auto r = vurn(args, "body");
    EXPECT_TRUE(r.exit_code == 1 || r.exit_code == 2) << joined(args) << " -> " << r.exit_code;
    EXPECT_EQ(r.out, "") << joined(args);
    EXPECT_FALSE(r.err.empty()) << joined(args);
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << joined(args) << ": " << r.err;
  }
}

TEST_F(HostileHome, EveryHookSurvivesEveryInput) {
  add({.id = "mine", .parent_pid = own_session()});
  for (const auto& input : test::hostile_hook_inputs(kSession)) {
    for (const std::string& hook : test::hook_commands()) {
      raise_a_message();
      expect_quiet_hook(vurn({hook}, input.text), hook + " with " + input.what, hook);
    }
  }
}

TEST_F(HostileHome, AHookHandsOverNothingForADeepInputAndKeepsTheMessage) {
  const auto mine = add({.id = "mine", .parent_pid = own_session()});
  raise_a_message();
  std::string deep = test::hook_input(kSession);
  deep.pop_back();
  deep += ",\"x\":" + test::nested_arrays(65) + "}";
  const auto r = vurn({"hook-check"}, deep);
  expect_quiet_hook(r, "65 levels");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(common::pending_count("mine", common::vurnery_dir().value()).value_or(-1), 1);
  EXPECT_TRUE(util::exists(mine / ".has-messages"));

  // 64 levels is still an input: the message is handed over.
  deep = test::hook_input(kSession);
  deep.pop_back();
  deep += ",\"x\":" + test::nested_arrays(63) + "}";
  const auto ok = vurn({"hook-check"}, deep);
  expect_quiet_hook(ok, "64 levels");
  EXPECT_NE(ok.out.find("waiting"), std::string::npos) << ok.out;
}

TEST_F(HostileHome, ARecordNestedFiftyThousandDeepIsMalformedAndDoctorRemovesIt) {
  const auto deep = common::perch_dir("deep").value();
  fs::create_directories(deep);
  ASSERT_TRUE(util::touch_file(deep / "ready"));
  ASSERT_TRUE(util::write_file(
      deep / "info.json",
      R"({"vurn_id":"deep","started":"x","mode":"listen","pid":"BUSY","session_id":"","state":"listener","x":)" +
          test::nested_arrays(50000) + "}"));
  add({.id = "fine"});

  const auto list = vurn({"list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out.find("deep"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("fine"), std::string::npos) << list.out;

  for (const std::string& hook : test::hook_commands()) {
    expect_quiet_hook(vurn({hook}, test::hook_input(kSession)), hook, hook);
  }

  const auto check = vurn({"doctor"});
  EXPECT_EQ(check.exit_code, 1) << check.out << check.err;
  EXPECT_NE(check.out.find("malformed perch record: deep"), std::string::npos) << check.out;
  const auto fix = vurn({"doctor", "--fix"});
  EXPECT_EQ(fix.exit_code, 0) << fix.out << fix.err;
  EXPECT_FALSE(fs::exists(deep));
}

}  // namespace
}  // namespace vurn
