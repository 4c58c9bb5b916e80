/*
 * Tests the settings sync of the hooks, from reading the program path out of the session
 * environment file to writing the two env entries of settings.json. The sync takes the last VURN
 * line of the environment file, derives LIVE as that path plus " live", finds the home folder from
 * the environment, and writes only when the entries differ. It edits the user's text in place
 * rather than re-serialising it, and the result must parse to the tree compute_settings_update
 * wants. Each outcome is one returned status line, or nothing when there is no source path at all.
 */
#include "hooks/settings_sync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hooks/settings_update.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/json_depth.h"
#include "util/path.h"

namespace vurn::hooks {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Only a line starting exactly with export VURN=" counts: indented or unquoted lines are ignored,
// and VURN_SESSION_ID lines never match because the prefix needs = right after VURN. The value
// runs to the first closing quote and anything after it, a carriage return included, is dropped; a
// line with no closing quote is skipped, so an earlier good line stays the answer.
TEST(ParseVurnFromEnvFile, TakesTheLastQuotedVurnLine) {
  struct Case {
    const char* what;
    const char* contents;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"the last line wins",
       "export VURN=\"/old/path/vurn.exe\"\nexport LIVE=\"/old/path/vurn.exe live\"\n"
       "export VURN=\"/new/path/vurn.exe\"\n",
       "/new/path/vurn.exe"},
      {"only a session id", "export VURN_SESSION_ID=\"abc\"\n", std::nullopt},
      {"a session id after the path", "export VURN=\"/a\"\nexport VURN_SESSION_ID=\"abc\"\n", "/a"},
      {"no closing quote changes nothing", "export VURN=\"/a\"\nexport VURN=\"/b\n", "/a"},
      {"up to the first closing quote", "export VURN=\"/a b\" junk\"\n", "/a b"},
      {"an empty path", "export VURN=\"\"\n", ""},
      {"a carriage return after the quote", "export VURN=\"/c\"\r\n", "/c"},
      {"without a line feed at the end", "A=1\nexport VURN=\"/d\"", "/d"},
      {"unquoted", "export VURN=/e\n", std::nullopt},
      {"indented", " export VURN=\"/f\"\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_vurn_from_env_file(c.contents), c.path) << c.what;
}

// Results are compared as compact dumps, so key order is checked too: existing env keys keep their
// places and values are replaced in place, a missing env is appended as the last root key, a
// non-object env is replaced where it stands, and a missing entry is appended to env. A null
// result means nothing to write, either because both entries already hold the wanted texts or
// because the root is not an object.
TEST(ComputeSettingsUpdate, SetsBothKeysAndKeepsEverythingElseInOrder) {
  struct Case {
    const char* what;
    const char* current;
    const char* expected;  ///< compact; null when nothing is to be written
  };
  const Case cases[] = {
      {"in step", R"({"env":{"VURN":"X","LIVE":"X live"}})", nullptr},
      {"in step among other keys", R"({"a":1,"env":{"Z":"z","LIVE":"X live","VURN":"X"},"b":2})",
       nullptr},
      {"old values replaced in place",
       R"({"permissions":{"allow":["Bash"]},"env":{"LIVE":"OLD live","K":"v","VURN":"OLD"},"z":0})",
       R"({"permissions":{"allow":["Bash"]},"env":{"LIVE":"X live","K":"v","VURN":"X"},"z":0})"},
      {"no env: added last", R"({"permissions":{},"model":"m"})",
       R"({"permissions":{},"model":"m","env":{"VURN":"X","LIVE":"X live"}})"},
      {"env not an object", R"({"env":"oops","after":true})",
       R"({"env":{"VURN":"X","LIVE":"X live"},"after":true})"},
      {"env null", R"({"env":null})", R"({"env":{"VURN":"X","LIVE":"X live"}})"},
      {"LIVE missing", R"({"env":{"VURN":"X"}})", R"({"env":{"VURN":"X","LIVE":"X live"}})"},
      {"VURN missing", R"({"env":{"LIVE":"X live","K":1}})",
       R"({"env":{"LIVE":"X live","K":1,"VURN":"X"}})"},
      {"a value that is not a text", R"({"env":{"VURN":["X"],"LIVE":"X live"}})",
       R"({"env":{"VURN":"X","LIVE":"X live"}})"},
      {"an empty object", "{}", R"({"env":{"VURN":"X","LIVE":"X live"}})"},
      {"a root array", "[1]", nullptr},
      {"a root text", R"("text")", nullptr},
      {"a root null", "null", nullptr},
  };
  for (const Case& c : cases) {
    // ordered_json keeps insertion order, which the dump comparison depends on.
    const auto update = compute_settings_update(json::parse(c.current), "X", "X live");
    if (c.expected == nullptr) {
      EXPECT_FALSE(update) << c.what;
    } else {
      ASSERT_TRUE(update) << c.what;
      EXPECT_EQ(update->dump(), c.expected) << c.what;
    }
  }
}

// The sync edits the user's text: the two entries and nothing else, added
// text laid out as the file lays out its own. Whatever the layout, the edit
// reads back as the update `compute_settings_update` asks for.
TEST(EditedSettingsText, ChangesOnlyTheTwoEntriesAndKeepsEveryOtherByte) {
  struct Case {
    const char* what;
    std::string text, edited;
  };
  // These cases need a text edit rather than a reparsed tree: respellable numbers, duplicate keys,
  // escapes, a byte-order mark and brackets inside strings all survive byte for byte. With two env
  // objects the last is edited, the one a parser keeps; new entries copy the file's indentation
  // unit (two spaces, a tab, or none when compact), and an entry whose unescaped value is already
  // right keeps its escaped spelling.
  const Case cases[] = {
      {"Claude Code's own layout, other entries in env",
       "{\n  \"permissions\": {\n    \"allow\": [\"Bash\"]\n  },\n  \"env\": {\n    \"FOO\": \"1\"\n  "
       "},\n  \"model\": \"opus\"\n}\n",
       "{\n  \"permissions\": {\n    \"allow\": [\"Bash\"]\n  },\n  \"env\": {\n    \"FOO\": \"1\",\n    "
       "\"VURN\": \"X\",\n    \"LIVE\": \"X live\"\n  },\n  \"model\": \"opus\"\n}\n"},
      {"numbers spelled as the user spelled them",
       R"({"big": 12345678901234567890123, "exp": 1e3, "neg": -0, "frac": 1.50, "env": {"VURN": "old", "LIVE": "old live"}})",
       R"({"big": 12345678901234567890123, "exp": 1e3, "neg": -0, "frac": 1.50, "env": {"VURN": "X", "LIVE": "X live"}})"},
      {"a repeated key outside env stays twice", R"({"k": 1, "k": 2})",
       R"({"k": 1, "k": 2, "env": {"VURN": "X", "LIVE": "X live"}})"},
      {"escapes kept, an empty env filled", R"({"p": "C:\\x\/y", "u": "\u00e9", "env": {}})",
       R"({"p": "C:\\x\/y", "u": "\u00e9", "env": {"VURN": "X", "LIVE": "X live"}})"},
      {"env null", R"({"env": null, "after": true})",
       R"({"env": {"VURN": "X", "LIVE": "X live"}, "after": true})"},
      {"env a text", "{\n  \"env\": \"oops\"\n}",
       "{\n  \"env\": {\n    \"VURN\": \"X\",\n    \"LIVE\": \"X live\"\n  }\n}"},
      {"an empty root", "{}",
       "{\n  \"env\": {\n    \"VURN\": \"X\",\n    \"LIVE\": \"X live\"\n  }\n}"},
      {"tabs", "{\n\t\"a\": 1\n}",
       "{\n\t\"a\": 1,\n\t\"env\": {\n\t\t\"VURN\": \"X\",\n\t\t\"LIVE\": \"X live\"\n\t}\n}"},
      {"compact, with what follows the root", "{\"a\":1}\n",
       "{\"a\":1,\"env\":{\"VURN\":\"X\",\"LIVE\":\"X live\"}}\n"},
      {"a value already right keeps its spelling", R"({"env": {"VURN": "\u0058", "LIVE": "old"}})",
       R"({"env": {"VURN": "\u0058", "LIVE": "X live"}})"},
      {"the env a reader keeps is the last",
       R"({"env": {"VURN": "a"}, "x": 0, "env": {"VURN": "b"}})",
       R"({"env": {"VURN": "a"}, "x": 0, "env": {"VURN": "X", "LIVE": "X live"}})"},
      {"a key spelled with an escape", R"({"\u0065nv": {"LIVE": "X live", "VURN": "old"}})",
       R"({"\u0065nv": {"LIVE": "X live", "VURN": "X"}})"},
      {"brackets and quotes inside strings",
       R"({"s": "} {\"env\": 1", "env": {"LIVE": "X live"}, "t": "]"})",
       R"({"s": "} {\"env\": 1", "env": {"LIVE": "X live", "VURN": "X"}, "t": "]"})"},
      {"a byte-order mark", "\xEF\xBB\xBF{\"a\": [1, {\"b\": {}}]}",
       "\xEF\xBB\xBF{\"a\": [1, {\"b\": {}}], \"env\": {\"VURN\": \"X\", \"LIVE\": \"X live\"}}"},
  };
  for (const Case& c : cases) {
    // The editor is only given texts within the depth limit; deeper ones the sync rejects as
    // malformed before editing (see the too-deep case further down).
    ASSERT_TRUE(util::json_depth_within(c.text)) << c.what;
    const std::string edited = edited_settings_text(c.text, "X", "X live");
    EXPECT_EQ(edited, c.edited) << c.what;
    const auto wanted = compute_settings_update(json::parse(c.text), "X", "X live");
    ASSERT_TRUE(wanted) << c.what;
    // The edited text must parse to exactly the tree compute_settings_update produces, so the text
    // edit and the tree update cannot drift apart.
    EXPECT_EQ(json::parse(edited), *wanted) << c.what;
  }
}

class SettingsHome : public ::testing::Test {
 protected:
  // Each test sets or unsets environment variables through this guard.
  test::EnvGuard env;
};

TEST_F(SettingsHome, UserProfileWinsWhenSetEvenEmpty) {
  struct Case {
    std::optional<std::string> user_profile;
    std::optional<std::string> home;
    std::optional<fs::path> dir;
  };
  // USERPROFILE is looked at first: when set, even to an empty value, it alone decides, and empty
  // means no home. Only when it is unset does HOME count, again with empty meaning no home.
  const Case cases[] = {
      {"/profile", "/home", fs::path("/profile")},
      {std::nullopt, "/home", fs::path("/home")},
      {"", "/home", std::nullopt},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    env.set("USERPROFILE", c.user_profile);
    env.set("HOME", c.home);
    EXPECT_EQ(settings_home_dir(), c.dir)
        << c.user_profile.value_or("<unset>") << " " << c.home.value_or("<unset>");
  }
  // The settings file sits at .claude/settings.json under whatever home is given.
  EXPECT_EQ(settings_file(fs::path("/h")), fs::path("/h") / ".claude" / "settings.json");
}

/// A home folder with a settings file and a session environment file naming
/// the program at "/cache/1.10.1/vurn".
class SettingsSync : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home() / ".claude");
    // Two VURN lines, so the sync must pick the later 1.10.1 path, which kSynced expects.
    ASSERT_TRUE(util::write_file(env_file(),
                                 "export VURN=\"/cache/1.10.0/vurn\"\n"
                                 "export VURN=\"/cache/1.10.1/vurn\"\n"
                                 "export LIVE=\"/cache/1.10.1/vurn live\"\n"));
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path settings() const { return settings_file(home()); }
  fs::path env_file() const { return dir_.path() / "session.env"; }
  std::optional<std::string> sync() { return sync_settings(env_file(), home()); }
  std::string settings_text() const { return util::read_file(settings()).value_or("<missing>"); }

  // The status line of a successful write, naming both values as written, LIVE being the VURN path
  // plus " live".
  static constexpr const char* kSynced =
      "[vurn] synced settings.json env: VURN=/cache/1.10.1/vurn LIVE=/cache/1.10.1/vurn live";
  test::TempDir dir_;
};

TEST_F(SettingsSync, WritesThePathsKeepingTheUsersKeysInTheirOrder) {
  // Stale LIVE, no VURN, non-ASCII text and a spacing of the file's own; after the sync LIVE
  // changes where it stands and VURN is appended as the last env entry.
  ASSERT_TRUE(util::write_file(settings(), R"json({
  "permissions": {"allow": ["Bash(git:*)"], "deny": []},
  "env": {"ZED": "last", "LIVE": "/cache/1.10.0/vurn live", "ALPHA": "ä ✓"},
  "model": "opus",
  "hooks": {}
})json"));
  EXPECT_EQ(sync(), kSynced);
  // Only the two entries change; the rest keeps its bytes, layout included.
  EXPECT_EQ(settings_text(), R"json({
  "permissions": {"allow": ["Bash(git:*)"], "deny": []},
  "env": {"ZED": "last", "LIVE": "/cache/1.10.1/vurn live", "ALPHA": "ä ✓", "VURN": "/cache/1.10.1/vurn"},
  "model": "opus",
  "hooks": {}
})json");
  // In step now: the next sync writes nothing and says nothing.
  const auto written = fs::last_write_time(settings());
  // A second sync finds both entries right, so it returns nothing and leaves the modification time
  // as it was.
  EXPECT_EQ(sync(), std::nullopt);
  EXPECT_EQ(fs::last_write_time(settings()), written);
  // No sibling of the write is left in the folder.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(home() / ".claude")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(SettingsSync, AReadOnlyFileIsLeftAsItIsAndSaidSo) {
  const std::string before = R"({"a": 1})";
  ASSERT_TRUE(util::write_file(settings(), before));
  // Read-only for everyone; the sync must report the refusal with the system's message and not get
  // round it by putting a new file in its place.
  fs::permissions(settings(),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(sync(), "[vurn] settings.json sync: write failed: Permission denied");
  fs::permissions(settings(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(settings_text(), before);
  // Only settings.json remains, so no replacement file was written beside it.
  EXPECT_EQ(test::entry_names(home() / ".claude"), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsSync, SettingsItCannotUseAreLeftAsTheyAreWithTheirLine) {
  struct Case {
    const char* what;
    std::optional<std::string> text;  ///< none: no file at all
    const char* line;
  };
  // An object holding util::MAX_JSON_DEPTH + 1 nested arrays, which nests past the depth limit.
  const std::string deep = "{\"a\":" + std::string(util::MAX_JSON_DEPTH + 1, '[') +
                           std::string(util::MAX_JSON_DEPTH + 1, ']') + "}";
  // Text that fails UTF-8 decoding reports as a missing file, while text that is not a single JSON
  // object (empty, cut short, two values, an array, a string, too deep) reports as malformed; in
  // each case the file keeps its bytes.
  const Case cases[] = {
      {"missing", std::nullopt, "[vurn] settings.json sync: file missing, skipping"},
      {"not UTF-8", "{\"env\": \"\xc3\x28\"}", "[vurn] settings.json sync: file missing, skipping"},
      {"garbage", "{\"env\": {\"VURN\": ", "[vurn] settings.json sync: malformed JSON, skipping"},
      {"empty", "", "[vurn] settings.json sync: malformed JSON, skipping"},
      {"two values", "{} {}", "[vurn] settings.json sync: malformed JSON, skipping"},
      {"an array", "[{\"env\": {}}]", "[vurn] settings.json sync: malformed JSON, skipping"},
      {"a text", "\"settings\"", "[vurn] settings.json sync: malformed JSON, skipping"},
      {"nested too deep", deep, "[vurn] settings.json sync: malformed JSON, skipping"},
  };
  for (const Case& c : cases) {
    // Each case starts with no file, so the missing case really has none.
    fs::remove(settings());
    if (c.text) {
      ASSERT_TRUE(util::write_file(settings(), *c.text));
    }
    EXPECT_EQ(sync(), std::optional<std::string>(c.line)) << c.what;
    EXPECT_EQ(settings_text(), c.text.value_or("<missing>")) << c.what;
  }

  // A folder where the file should be cannot be read either.
  fs::remove(settings());
  // A directory at the settings path also reports as missing, and it is left in place.
  fs::create_directories(settings());
  EXPECT_EQ(sync(), "[vurn] settings.json sync: file missing, skipping");
  EXPECT_TRUE(fs::is_directory(settings()));
}

TEST_F(SettingsSync, NothingToSyncFromStopsSilentlyAndNoHomeIsSaid) {
  const std::string before = R"({"env": {}})";
  ASSERT_TRUE(util::write_file(settings(), before));
  struct Case {
    const char* what;
    std::optional<std::string> env_text;  ///< none: the file is missing
  };
  // A missing environment file, one with no VURN line, or one that is not valid UTF-8 all yield no
  // source path, and then the sync says nothing at all, not even that the home is missing.
  const Case cases[] = {
      {"missing environment file", std::nullopt},
      {"no VURN line", "export VURN_SESSION_ID=\"abc\"\nexport LIVE=\"/x live\"\n"},
      {"not text", "export VURN=\"/x\xff\"\n"},
  };
  for (const Case& c : cases) {
    fs::remove(env_file());
    if (c.env_text) {
      ASSERT_TRUE(util::write_file(env_file(), *c.env_text));
    }
    EXPECT_EQ(sync(), std::nullopt) << c.what;
    EXPECT_EQ(sync_settings(env_file(), std::nullopt), std::nullopt) << c.what;
  }
  // No environment file path at all is silent as well.
  EXPECT_EQ(sync_settings(std::nullopt, home()), std::nullopt);
  EXPECT_EQ(settings_text(), before);

  ASSERT_TRUE(util::write_file(env_file(), "export VURN=\"/x\"\n"));
  // Once there is a VURN path, a missing home is reported, since there is a value the sync could
  // not write.
  EXPECT_EQ(sync_settings(env_file(), std::nullopt), "[vurn] settings.json sync: no home dir");
  EXPECT_EQ(settings_text(), before);
}

// sync_settings_json takes the environment file from CLAUDE_ENV_FILE and the home from
// settings_home_dir, printing its status line plus a line feed to stderr; USERPROFILE pointing at
// the test home wins over the nonexistent HOME.
TEST_F(SettingsSync, TheHookReadsItsFilesFromTheEnvironment) {
  test::EnvGuard env;
  env.set("CLAUDE_ENV_FILE", util::to_utf8(env_file()));
  env.set("USERPROFILE", util::to_utf8(home()));
  env.set("HOME", "/nonexistent-home");
  ASSERT_TRUE(util::write_file(settings(), R"({"a": 1})"));
  testing::internal::CaptureStderr();
  sync_settings_json();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kSynced) + "\n");
  EXPECT_EQ(
      settings_text(),
      R"({"a": 1, "env": {"VURN": "/cache/1.10.1/vurn", "LIVE": "/cache/1.10.1/vurn live"}})");

  // The empty profile variable is no home folder, even with HOME set.
  env.set("USERPROFILE", "");
  env.set("HOME", util::to_utf8(home()));
  testing::internal::CaptureStderr();
  sync_settings_json();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vurn] settings.json sync: no home dir\n");

  // An empty CLAUDE_ENV_FILE counts as no environment file, so nothing is printed although the
  // home is still missing.
  env.set("CLAUDE_ENV_FILE", "");
  testing::internal::CaptureStderr();
  sync_settings_json();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace vurn::hooks
