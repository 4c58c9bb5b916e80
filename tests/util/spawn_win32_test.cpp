/*
 * Checks the Windows side of spawning: how build_command_line quotes arguments, how exit codes
 * read, and that a failed start leaks no handle. The argument test runs an echo child that prints
 * its arguments as the C runtime parsed them and as the shell parsed them, followed by its raw
 * command line. parse_echo splits that report into sections. utf8_of turns the wide command line
 * into UTF-8 so the raw line can be compared as text.
 */
#include <gtest/gtest.h>

#include <map>

#include "support/os_probe.h"
#include "support/test_env.h"
#include "util/path.h"
#include "util/process_children.h"
#include "util/spawn.h"

namespace vurn::util {
namespace {

namespace fs = std::filesystem;

fs::path child() { return test::bin_path("spawn_child"); }

// Drops one trailing NUL, then encodes to UTF-8; a high surrogate joins the next unit, so 0xD801
// followed by 0xDC37 gives 0x10000 + (1 << 10) + 0x37 = 0x10437, written as four bytes.
std::string utf8_of(const std::u16string& s) {
  std::u16string trimmed = s;
  if (!trimmed.empty() && trimmed.back() == u'\0') trimmed.pop_back();
  std::string out;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    char32_t c = trimmed[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < trimmed.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (trimmed[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The argument lists the echo child printed, by section title.
std::map<std::string, std::vector<std::string>> parse_echo(const std::string& text) {
  std::map<std::string, std::vector<std::string>> out;
  std::string section;
  // The report is a series of "[title]\n" headers, each followed by entries of the form length,
  // colon, bytes, newline, so "[crt]\n3:abc\n" yields crt = {"abc"}. A "line" section takes
  // everything left except the final newline and ends the parse.
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '[') {
      const std::size_t close = text.find("]\n", at);
      section = text.substr(at + 1, close - at - 1);
      at = close + 2;
      if (section == "line") {
        out[section].push_back(text.substr(at, text.size() - at - 1));
        break;
      }
      continue;
    }
    const std::size_t colon = text.find(':', at);
    const std::size_t len = std::stoul(text.substr(at, colon - at));
    out[section].push_back(text.substr(colon + 1, len));
    // Skips the colon, the entry's bytes and the newline after them; the length prefix lets an
    // entry hold newlines or colons.
    at = colon + 1 + len + 1;
  }
  return out;
}

// The command line is checked against parsers written by others: the C
// runtime's and the shell's, in a child that reports what each gave it.
TEST(SpawnWin32, ArgumentsSurviveTheRuntimeAndShellParsers) {
  // Backslashes come before quotes, at the end and doubled, next to shell metacharacters and
  // non-ASCII text, so quoting must be exact for both parsers to agree.
  const std::vector<std::string> args = {
      "plain",
      "two words",
      "",
      "tab\there",
      "  lead and trail  ",
      R"(say "hi")",
      R"(")",
      R"("")",
      R"(C:\dir\)",
      R"(end\\)",
      R"(\)",
      R"(\\)",
      R"(a\b)",
      R"(a\"b)",
      R"(a\\"b)",
      R"(a\\\"b)",
      R"(\\srv\share\)",
      R"(\"quoted\"\)",
      "caf\xC3\xA9",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
      "\xF0\x9F\x98\x80 emoji",
      "*.txt",
      "^&|<>%PATH%",
      "new\nline",
      "",
  };
  const fs::path exe = test::bin_path("argv_echo_win32");
  const auto r = spawn_capture_no_inherit(exe, args, {});
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->exit_code, 0) << r->stderr_bytes;
  const auto parsed = parse_echo(r->stdout_bytes);
  // Both parsers report the program path as the first argument, so it leads the expected list.
  std::vector<std::string> want = {util::to_utf8(exe)};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(parsed.at("crt"), want);
  EXPECT_EQ(parsed.at("shell"), want);
  // The raw command line the child received must equal what build_command_line produces for the
  // same arguments.
  EXPECT_EQ(parsed.at("line").at(0), utf8_of(build_command_line(exe, args)));
}

TEST(SpawnWin32, ExitCodesReadAsSigned32WithStillActiveAsMinusOne) {
  // Each case pairs child arguments with the code expected back, read as a signed 32-bit value.
  for (const ExitCase& c : win32_exit_cases()) {
    const auto r = spawn_capture_no_inherit(child(), c.args, {});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->exit_code, c.code) << testing::PrintToString(c.args);
  }
}

TEST(SpawnWin32, MissingExecutableFailsAndLeavesNoHandleOpen) {
  const fs::path missing = test::bin_dir() / "no-such-program.exe";
  // Warm up whatever the first call sets up once per process.
  (void)spawn_capture_no_inherit(missing, {}, {});
  // The count is taken after the warm-up, so only handles left by each failing call can change it.
  const int before = test::open_handle_count();
  for (int i = 0; i < 5; ++i) {
    const auto r = spawn_capture_no_inherit(missing, {"poll"}, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "CreateProcessW failed");
  }
  EXPECT_EQ(test::open_handle_count(), before);

  // The detached spawn fails with the same message and also leaves the count unchanged.
  const auto d = spawn_detached_no_inherit(missing, {}, {});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), "CreateProcessW failed");
  EXPECT_EQ(test::open_handle_count(), before);
}

}  // namespace
}  // namespace vurn::util
