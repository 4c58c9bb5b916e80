/*
 * Tests the wrapper hand-off record: write_atomic stores a WrapperHandoffState as
 * two-space-indented JSON by way of a temporary sibling file and a rename, and load_and_delete
 * reads it back once and removes it. A record that breaks the JSON schema or a value's range is
 * deleted and yields nothing, while bytes that are not UTF-8 yield nothing but stay on disk.
 * Failed writes return false and leave the target as it was.
 */
#include "store/wrapper_state.h"

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "util/fs.h"

namespace vurn::common {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The three fields are session_uuid, gen and last_fresh_launch_epoch, in that order, as the
// written JSON shows.
const WrapperHandoffState kState{"abc-123", 42, 1714000000};

TEST(WrapperState, WritesThePrettyFormAndLoadsItOnce) {
  TempDir dir;
  const fs::path path = dir.path() / "wrapper-state.json";
  ASSERT_TRUE(write_atomic(path, kState));
  // The exact text pins the key order, the two-space indent and the absence of a trailing newline.
  EXPECT_EQ(util::read_file(path).value(),
            "{\n"
            "  \"session_uuid\": \"abc-123\",\n"
            "  \"gen\": 42,\n"
            "  \"last_fresh_launch_epoch\": 1714000000\n"
            "}");
  // The temporary sibling, the target's name plus ".tmp", is gone after a successful write.
  EXPECT_FALSE(fs::exists(dir.path() / "wrapper-state.json.tmp"));

  EXPECT_EQ(load_and_delete(path), kState);
  EXPECT_FALSE(fs::exists(path));
  // The first load removed the file, so a second one finds nothing: the record is handed over only
  // once.
  EXPECT_EQ(load_and_delete(path), std::nullopt);
}

TEST(WrapperState, WriteReplacesAnEarlierRecord) {
  TempDir dir;
  const fs::path path = dir.path() / "wrapper-state.json";
  ASSERT_TRUE(write_atomic(path, {"old", 1, 1}));
  // The second write replaces the first record whole; the load sees only kState.
  ASSERT_TRUE(write_atomic(path, kState));
  EXPECT_EQ(load_and_delete(path), kState);
}

TEST(WrapperState, LoadingAMissingFileCreatesNothing) {
  TempDir dir;
  EXPECT_EQ(load_and_delete(dir.path() / "wrapper-state.json"), std::nullopt);
  // A load of a missing file leaves the folder empty: no file and no temporary is made.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WrapperState, ValuesAtTheEdgesOfTheirRangesLoad) {
  struct Case {
    const char* text;
    WrapperHandoffState state;
  } cases[] = {
      {R"({"session_uuid": "s", "gen": 42, "last_fresh_launch_epoch": 7, "version": 3})",
       {"s", 42, 7}},
      {R"({"gen": 4294967295, "last_fresh_launch_epoch": -9223372036854775808, "session_uuid": ""})",
       {"", 4294967295u, INT64_MIN}},
      {R"({"session_uuid": "caf\u00e9", "gen": 0, "last_fresh_launch_epoch": 9223372036854775807})",
       {"caf\xC3\xA9", 0, INT64_MAX}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path path = dir.path() / "wrapper-state.json";
    ASSERT_TRUE(util::write_file(path, c.text));
    EXPECT_EQ(load_and_delete(path), c.state) << c.text;
    EXPECT_FALSE(fs::exists(path));
  }
}

// Each text fails for one reason: not JSON, empty, an array, a missing key, a wrong type, a gen
// below 0, above 4294967295 or fractional, an epoch past INT64_MAX or fractional, or text after
// the object; each file is removed anyway.
TEST(WrapperState, AMalformedRecordIsDeletedAndYieldsNone) {
  const char* cases[] = {
      "not json",
      "",
      R"(["abc-123", 42, 1714000000])",
      R"({"session_uuid": "abc-123", "last_fresh_launch_epoch": 1714000000})",
      R"({"session_uuid": "abc-123", "gen": 42})",
      R"({"gen": 42, "last_fresh_launch_epoch": 1714000000})",
      R"({"session_uuid": 5, "gen": 42, "last_fresh_launch_epoch": 1714000000})",
      R"({"session_uuid": "a", "gen": -1, "last_fresh_launch_epoch": 1})",
      R"({"session_uuid": "a", "gen": 4294967296, "last_fresh_launch_epoch": 1})",
      R"({"session_uuid": "a", "gen": 42.5, "last_fresh_launch_epoch": 1})",
      R"({"session_uuid": "a", "gen": "42", "last_fresh_launch_epoch": 1})",
      R"({"session_uuid": "a", "gen": null, "last_fresh_launch_epoch": 1})",
      R"({"session_uuid": "a", "gen": 1, "last_fresh_launch_epoch": 9223372036854775808})",
      R"({"session_uuid": "a", "gen": 1, "last_fresh_launch_epoch": 1.5})",
      R"({"session_uuid": "a", "gen": 1, "last_fresh_launch_epoch": 1})"
      " trailing",
  };
  for (const char* text : cases) {
    TempDir dir;
    const fs::path path = dir.path() / "wrapper-state.json";
    ASSERT_TRUE(util::write_file(path, text));
    EXPECT_EQ(load_and_delete(path), std::nullopt) << text;
    EXPECT_FALSE(fs::exists(path)) << text;
  }
}

// Unlike a malformed record, text that is not UTF-8 yields nothing yet is kept byte for byte.
TEST(WrapperState, BytesThatAreNotUtf8StayInPlace) {
  TempDir dir;
  const fs::path path = dir.path() / "wrapper-state.json";
  const std::string text =
      "{\"session_uuid\": \"\xFF\xFE\", \"gen\": 1, \"last_fresh_launch_epoch\": 1}";
  ASSERT_TRUE(util::write_file(path, text));
  EXPECT_EQ(load_and_delete(path), std::nullopt);
  EXPECT_EQ(util::read_file(path).value(), text);
}

TEST(WrapperState, FailedWritesReportAndLeaveTheTarget) {
  TempDir dir;
  // No directory is created for the record.
  EXPECT_FALSE(write_atomic(dir.path() / "absent" / "wrapper-state.json", kState));
  EXPECT_FALSE(fs::exists(dir.path() / "absent"));

  // A rename that fails leaves what was there and no temporary file.
  for (const char* name : {"wrapper-state.json", "state"}) {
    const fs::path target = dir.path() / name;
    // A non-empty folder at the target path makes the rename fail, tried with a ".json" name and
    // with a name that has no extension.
    fs::create_directories(target / "occupied");
    EXPECT_FALSE(write_atomic(target, kState)) << name;
    EXPECT_TRUE(fs::is_directory(target / "occupied")) << name;
  }
  // No ".tmp" file may be left from any of the failed writes above.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }

  // A session id that is not UTF-8 cannot be written as JSON.
  EXPECT_FALSE(write_atomic(dir.path() / "bad.json", {"\xFF", 1, 1}));
  // The failed write creates no file at the target.
  EXPECT_FALSE(fs::exists(dir.path() / "bad.json"));
}

TEST(WrapperState, DiagnosticFormNamesTheTypeAndItsFields) {
  EXPECT_EQ(to_string(kState),
            "WrapperHandoffState { session_uuid: \"abc-123\", gen: 42, last_fresh_launch_epoch: "
            "1714000000 }");
  // gtest's printer uses the same text, so failure messages show to_string's form.
  EXPECT_EQ(testing::PrintToString(kState), to_string(kState));
}

}  // namespace
}  // namespace vurn::common
