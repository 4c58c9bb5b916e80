/*
 * Tests the identifier rules of the store. Agent ids must match [A-Za-z0-9_-] with 1 to 64 bytes.
 * Perch ids are looser and refuse only what cannot name one directory entry; their errors carry
 * the id, a reason and a one-line display built with printable_id. Further cases cover Windows
 * file-name faults, perch id comparison that ignores case where the file system folds case, and
 * the VORQ_TRACE values that turn tracing on.
 */
#include "store/id_validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/trace.h"
#include "support/test_env.h"

namespace vurn::common {
namespace {

TEST(ValidateAgentId, AcceptsTheAlphabetUpTo64Bytes) {
  using namespace std::string_literals;
  for (const std::string& id :
       {"alpha"s, "alpha-1"s, "a_b_c"s, "A1"s, "X-Y-Z-9"s, "a"s, "7"s, std::string(64, 'x')}) {
    EXPECT_TRUE(validate_agent_id(id)) << id;
  }
}

TEST(ValidateAgentId, RejectsEverythingElseNamingTheId) {
  using namespace std::string_literals;
  // The list covers path separators, shell metacharacters, a dot, control bytes including an
  // embedded NUL, 65 bytes and non-ASCII UTF-8; each error must carry the rejected id unchanged.
  for (const std::string& id :
       {""s, "../x"s, "a/b"s, "a\\b"s, "a b"s, "a;b"s, "a|b"s, "a&b"s, "a$b"s, "a`b"s, "a\"b"s,
        "a'b"s, "a.b"s, "a\nb"s, "a\0b"s, std::string(65, 'x'), "caf\xC3\xA9"s}) {
    auto r = validate_agent_id(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().id, id);
  }
  EXPECT_EQ(validate_agent_id("a b").error().display(),
            "invalid agent_id 'a b': must match [A-Za-z0-9_-]{1,64}");
}

TEST(ValidatePerchId, RefusesWhatCannotNameOnePerchDirectory) {
  using namespace std::string_literals;
  struct Case {
    std::string id;
    const char* reason;
  };
  // Where an id breaks several rules, the cases pin which reason wins: ../up reports the separator
  // rather than the leading dot, and 300 newlines report the length rather than the control
  // characters.
  const std::vector<Case> cases = {
      {"", "it is empty"},
      {"caf\xE9", "it is not valid UTF-8"},
      {"\xC0\xAF", "it is not valid UTF-8"},  // an overlong "/"
      {"a\nb", "it holds a control character"},
      {"a\rb", "it holds a control character"},
      {"a\tb", "it holds a control character"},
      {"a\0b"s, "it holds a control character"},
      {"\x1F", "it holds a control character"},
      {"x\x7F", "it holds a control character"},
      {"a/b", "it holds \"/\", \"\\\" or \":\""},
      {"a\\b", "it holds \"/\", \"\\\" or \":\""},
      {"c:x", "it holds \"/\", \"\\\" or \":\""},
      {"../up", "it holds \"/\", \"\\\" or \":\""},
      {".", "it begins with \".\""},
      {"..", "it begins with \".\""},
      {".registry", "it begins with \".\""},
      {".session-cache", "it begins with \".\""},
      {".x", "it begins with \".\""},
      {std::string(256, 'x'), "it is 256 bytes long, more than 255"},
      {std::string(300, '\n'), "it is 300 bytes long, more than 255"},
  };
  for (const Case& c : cases) {
    const auto r = validate_perch_id(c.id);
    ASSERT_FALSE(r) << printable_id(c.id);
    EXPECT_EQ(r.error().id, c.id);
    EXPECT_EQ(r.error().reason, c.reason) << printable_id(c.id);
    // is_perch_id_component must refuse each of these ids as well.
    EXPECT_FALSE(is_perch_id_component(c.id));
  }
  // Accepted ids include dots inside the name, spaces, multi-byte UTF-8, device-like names that
  // are not exact device names, and lengths up to 255 bytes; the last one is 126 + 2 + 127 = 255
  // bytes.
  for (const std::string& id : std::vector<std::string>{
           "alpha", "alpha-psyche", "boss-w3", "a.b", "x..y", "a b", "caf\xC3\xA9", "\xE2\x98\x83",
           std::string(64, 'x'), "CONSOLE", "COM0", "LPT10", "COMx", "NULL", "auxiliary",
           // Not agent ids: the perches of the longest one, and a whole file name.
           std::string(64, 's') + "-psyche", std::string(64, 's') + "-touch",
           std::string(64, 's') + "-w12", std::string(65, 'x'), std::string(255, 'x'),
           std::string(126, 'y') + "\xC3\xA9" + std::string(127, 'z')}) {
    EXPECT_TRUE(validate_perch_id(id)) << id;
  }
}

TEST(ValidatePerchId, OneLineNamesTheIdWithItsControlsWrittenOut) {
  // Control characters are written out as escapes, so the message stays on one line.
  EXPECT_EQ(validate_perch_id("evil\nid").error().display(),
            "invalid perch id 'evil\\nid': it holds a control character");
  EXPECT_EQ(validate_perch_id("..").error().display(),
            "invalid perch id '..': it begins with \".\"");
  // An id too long to be one shows its start: the first 64 bytes, cut where
  // a character begins.
  EXPECT_EQ(
      validate_perch_id(std::string(300, 'y')).error().display(),
      "invalid perch id '" + std::string(64, 'y') + "...': it is 300 bytes long, more than 255");
  // Byte 64 falls inside the two-byte character that starts at offset 63, so the shown start stops
  // after 63 bytes; the total is 63 + 2 + 192 = 257 bytes.
  EXPECT_EQ(
      validate_perch_id(std::string(63, 'y') + "\xC3\xA9" + std::string(192, 'z'))
          .error()
          .display(),
      "invalid perch id '" + std::string(63, 'y') + "...': it is 257 bytes long, more than 255");
  // One that is not too long is shown whole.
  const std::string long_bad = std::string(200, 'y') + "/";
  // At 201 bytes the id is within the 255-byte limit, so it is shown in full.
  EXPECT_EQ(validate_perch_id(long_bad).error().display(),
            "invalid perch id '" + long_bad + "': it holds \"/\", \"\\\" or \":\"");
  // \r and \t get named escapes, other control bytes such as 0x01 and 0x7F get hex escapes, and a
  // space is kept as is.
  EXPECT_EQ(printable_id("a\r\t\x01\x7F b"), "'a\\r\\t\\x01\\x7F b'");
  // Well-formed UTF-8 stays; every byte of an ill-formed sequence is shown.
  EXPECT_EQ(printable_id("\xC3\xA9\xE9\xE2\x98"), "'\xC3\xA9\\xE9\\xE2\\x98'");
}

// A name is faulted when it ends in a dot or a space, or when its part before the first dot is a
// reserved device name in any letter case, including numbered COM and LPT forms; CONSOLE, COM0,
// COM10 and names that merely contain a device name pass.
TEST(WindowsNames, TrailingDotsBlanksAndDeviceNames) {
  for (const char* name :
       {"a.", "a ", "a. ", "...x.", "CON", "con", "Prn", "AUX", "nul", "NUL.txt", "nul.tar.gz",
        "CON .x", "COM1", "com9", "LPT1", "lpt9.log", "COM\xC2\xB9", "LPT\xC2\xB3.x"}) {
    EXPECT_TRUE(windows_name_fault(name)) << name;
  }
  for (const char* name : {"a", "a.b", ".a", "CONSOLE", "CON1", "COM0", "COM10", "LPT", "LPTx",
                           "xNUL", "nul-x", "COM\xC2\xB4"}) {
    EXPECT_FALSE(windows_name_fault(name)) << name;
  }
  // Refused as perch ids exactly where file names follow these rules.
  EXPECT_EQ(is_perch_id_component("a."), !windows_file_names());
  EXPECT_EQ(is_perch_id_component("aux"), !windows_file_names());
}

TEST(SamePerchId, CaseCountsOnlyWhereTheFileSystemSaysSo) {
  EXPECT_TRUE(same_perch_id("alpha", "alpha"));
  EXPECT_FALSE(same_perch_id("alpha", "alpha-psyche"));
  EXPECT_FALSE(same_perch_id("alpha", "alphb"));
  // Whether a difference in case still matches follows perch_ids_ignore_case(), so the expected
  // value comes from that flag rather than being fixed.
  EXPECT_EQ(same_perch_id("Alpha", "aLPHA"), perch_ids_ignore_case());
  // Letters outside ASCII fold as the file system folds them.
  EXPECT_EQ(same_perch_id("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"), perch_ids_ignore_case());
}

// Any value other than unset, empty or exactly "0" turns tracing on, including "false", "00", " 0"
// and "off".
TEST(TraceEnabled, OnlyUnsetEmptyAndZeroAreOff) {
  test::EnvGuard env;
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{std::nullopt, false}, {"", false},  {"0", false}, {"1", true},  {"yes", true},
               {"false", true},       {"00", true}, {" 0", true}, {"off", true}};
  for (const auto& c : cases) {
    env.set("VORQ_TRACE", c.value);
    EXPECT_EQ(trace::enabled(), c.on) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace vurn::common
