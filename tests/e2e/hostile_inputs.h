#pragma once
// What a new user, a broken machine or a hostile file hands the built vurn:
// the commands that need the data home, the hooks, and the hook inputs that
// once ended a hook with a crash. Shared by the tests of both platforms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/hook_input.h"
#include "support/run_process.h"

namespace vurn::test {

/// Every command that works in the data home, with arguments that get it
/// that far.
inline std::vector<std::vector<std::string>> data_home_commands() {
  return {{"send", "a"},
          {"reply", "a", "b"},
          {"ring", "a", "b"},
          {"setup", "a"},
          {"poll", "a", "--once", "--timeout", "10"},
          {"list"},
          {"list-working"},
          {"whoami"},
          {"stop", "a"},
          {"stop", "--all"},
          {"reboot", "a"},
          {"doctor"}};
}

/// Every command Claude Code runs as a hook, those whose work is not built
/// yet included.
inline std::vector<std::string> hook_commands() {
  return {"hook-check", "hook-prompt",          "hook-subagent-start", "hook-subagent-stop",
          "hook-idle",  "plugin-session-start", "session-resume",      "cleanup-session"};
}

/// `levels` arrays, one inside the other.
inline std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

struct HookInput {
  const char* what;
  std::string text;
};

/// The inputs every hook must survive: nothing, garbage, a megabyte, and JSON
/// nested 50 000 deep (bare, and inside an object that names the session, so
/// a hook with waiting messages parses it).
inline std::vector<HookInput> hostile_hook_inputs(const std::string& session) {
  std::string deep_in_object = hook_input(session);
  deep_in_object.pop_back();
  deep_in_object += ",\"x\":" + nested_arrays(50000) + "}";
  return {
      {"empty", ""},
      {"garbage", std::string("\x00\xff{not json\n\x1b[2J", 16)},
      {"1 MiB prompt", hook_input(session, {{"prompt", std::string(1 << 20, 'm')}})},
      {"1 MiB garbage", std::string(1 << 20, '{')},
      {"50000-deep arrays", nested_arrays(50000)},
      {"50000-deep member", deep_in_object},
      {"well-formed", hook_input(session)},
  };
}

/// The hooks whose standard output is plain text for the session's context
/// (the SessionStart text), not hook JSON.
inline bool prints_session_text(const std::string& hook) {
  return hook == "plugin-session-start" || hook == "session-resume";
}

/// A hook's result: exit status 0, nothing on standard error, and on standard
/// output nothing or one line of hook JSON; for the session-start hooks (named
/// by `hook`) whole blocks of text instead, each line of them an element.
inline void expect_quiet_hook(const ProcessResult& r, const std::string& what,
                              const std::string& hook = {}) {
  EXPECT_EQ(r.exit_code, 0) << what << "\n" << r.err;
  EXPECT_EQ(r.err, "") << what;
  if (r.out.empty()) return;
  if (prints_session_text(hook)) {
    EXPECT_TRUE(r.out.starts_with("<") && r.out.ends_with(">\n"))
        << what << ": " << r.out.substr(0, 200);
    return;
  }
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << what << ": one line";
  const auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << what << ": " << r.out.substr(0, 200);
  EXPECT_TRUE(j.contains("hookSpecificOutput")) << what << ": " << r.out.substr(0, 200);
}

/// A command that met a bad data home: exit status 1, nothing on standard
/// output, and one line on standard error that begins with `start`.
inline void expect_one_line_error(const ProcessResult& r, const std::string& start,
                                  const std::string& what) {
  EXPECT_EQ(r.exit_code, 1) << what << "\n" << r.err;
  EXPECT_EQ(r.out, "") << what;
  EXPECT_TRUE(r.err.starts_with(start)) << what << ": " << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << what << ": one line: " << r.err;
}

/// A command line as one text, for failure messages.
inline std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a.substr(0, 40);
  return out;
}

}  // namespace vurn::test
