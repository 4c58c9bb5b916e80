/*
 * Tests the reader, the writer and the bump of the agent-id history, a JSON file listing ids with
 * a last-active time plus the id last used. read_from never fails: a missing, malformed or
 * unreadable file reads as an empty version-2 history, and version-1 entries get the file's
 * modification time. write_to always writes the indented version-2 form and leaves no temporary
 * file. bump_at reads, updates one entry and writes back, so these tests pin the rules each step
 * keeps alone and together, including two processes bumping at once.
 */
#include "store/agent_ids.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "store/time.h"
#include "store/vurnery.h"
#include "support/start_gate.h"
#include "support/test_env.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/path.h"

namespace vurn::common {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Every malformed-JSON warning starts with this prefix, then the file's path and a colon, as the
// check below builds it.
constexpr const char* kMalformedPrefix = "[agent_ids] malformed JSON at ";

// Sets a file's modification time to a given UNIX second.
void set_mtime(const fs::path& p, std::int64_t epoch) {
  // sys_seconds counts from the UNIX epoch; file_clock::from_sys converts it to the clock
  // last_write_time takes, which need not share that epoch.
  const std::chrono::sys_seconds when{std::chrono::seconds{epoch}};
  fs::last_write_time(p, std::chrono::file_clock::from_sys(when));
}

// Writes the text, stamps the file with mtime and reads it back; the default mtime yields the
// backfill time the version-1 tests expect, so changing it changes those expectations.
AgentIds read_text(const fs::path& path, const std::string& text, std::int64_t mtime = 1614834367) {
  EXPECT_TRUE(util::write_file(path, text));
  set_mtime(path, mtime);
  return read_from(path);
}

// Each test gets a fresh temporary directory, and file() places the history where the project file
// would sit, under .claude in that directory.
class AgentIdsTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir.path() / ".claude" / "LIVE_AGENT_IDS.json"; }
  TempDir dir;
};

// A missing file is not an error: nothing is printed and the defaults are version 2, no ids and an
// empty last_used, unlike a present file without a version field, which reads as 1.
TEST_F(AgentIdsTest, MissingFileIsAnEmptyVersionTwoHistory) {
  testing::internal::CaptureStderr();
  const AgentIds h = read_from(file());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(h.version, 2u);
  EXPECT_TRUE(h.ids.empty());
  EXPECT_EQ(h.last_used, "");
}

TEST_F(AgentIdsTest, MalformedJsonPrintsOneLineAndReadsAsEmpty) {
  const fs::path path = dir.path() / "ids.json";
  for (const char* text : {
           "{not valid json",
           // A number past the range of a double: the parser refuses it
           // with an error of its own kind (out of range, not a syntax error).
           R"({"ids":["a"],"version":1e999})",
           R"({"ids":[44444444444444441e9444444]})",
       }) {
    SCOPED_TRACE(text);
    testing::internal::CaptureStderr();
    const AgentIds h = read_text(path, text);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h.version, 2u);
    EXPECT_TRUE(h.ids.empty());
    EXPECT_EQ(err.rfind(kMalformedPrefix + util::to_utf8(path) + ": ", 0), 0u) << err;
    // The warning ends with this fixed tail, so the parser's own message sits between the path and
    // the tail.
    const std::string tail = " \xE2\x80\x94 treating as empty\n";
    ASSERT_GT(err.size(), tail.size());
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
    // The whole warning, parser message included, must be exactly one line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  }
}

TEST_F(AgentIdsTest, UnreadableTextIsEmptyWithoutAWord) {
  const fs::path path = dir.path() / "ids.json";
  testing::internal::CaptureStderr();
  // Valid JSON holding an unreadable byte in a string is dropped silently, and every field falls
  // back, last_used included, even though it alone was readable.
  const AgentIds h = read_text(path, "{\"ids\":[\"\xFF\"],\"last_used\":\"x\"}");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(h.version, 2u);
  EXPECT_TRUE(h.ids.empty());
  EXPECT_EQ(h.last_used, "");
}

TEST_F(AgentIdsTest, VersionOneFormGetsTheFileTimeForEveryEntry) {
  const AgentIds h =
      read_text(dir.path() / "ids.json", R"({"ids":["starter","communer"],"last_used":"starter"})");
  // Without a version field the file reads as version 1, and each bare id gets the file's
  // modification time as its last_active, here the time set by read_text's default.
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(h.ids, (std::vector<AgentEntry>{{"starter", "2021-03-04T05:06:07Z"},
                                            {"communer", "2021-03-04T05:06:07Z"}}));
  EXPECT_EQ(h.last_used, "starter");
}

TEST_F(AgentIdsTest, ReadsVersionAndLastUsedLeniently) {
  struct Case {
    const char* text;
    std::uint32_t version;
    const char* last_used;
  } cases[] = {
      {R"({"ids":[],"last_used":""})", 1, ""},
      {R"({"version":2,"ids":[],"last_used":"a"})", 2, "a"},
      {R"({"version":7})", 7, ""},
      {R"({"version":4294967298})", 2, ""},  // only the low 32 bits count
      {R"({"version":-2})", 1, ""},
      {R"({"version":"2"})", 1, ""},
      {R"({"version":2.0})", 1, ""},
      {R"({"version":2,"last_used":5})", 2, ""},
      {R"([{"version":2}])", 1, ""},
      {R"("text")", 1, ""},
  };
  // The version counts only when it is a non-negative integer; anything else gives 1, and a top
  // level that is not an object gives 1 with nothing read. 4294967298 is 2^32 + 2, so its low 32
  // bits give 2. A last_used that is not a string reads as empty.
  for (const auto& c : cases) {
    const AgentIds h = read_text(dir.path() / "ids.json", c.text);
    EXPECT_EQ(h.version, c.version) << c.text;
    EXPECT_EQ(h.last_used, c.last_used) << c.text;
    EXPECT_TRUE(h.ids.empty()) << c.text;
  }
}

TEST_F(AgentIdsTest, EntriesOfEitherFormMixAndOtherElementsAreSkipped) {
  const AgentIds h = read_text(dir.path() / "ids.json", R"({"version": 2, "ids": [
      "bare",
      {"id": "kept", "last_active": "2026-01-01T00:00:00Z"},
      {"id": "starter"},
      {"id": "blank-time", "last_active": ""},
      {"id": "odd-time", "last_active": 5},
      {"id": ""},
      {"id": 5, "last_active": "2026-01-01T00:00:00Z"},
      {"last_active": "2026-01-01T00:00:00Z"},
      3, null, true, ["x"],
      ""
    ], "last_used": "kept"})");
  // A bare string and an object with a string id are both entries; last_active is kept only when
  // it is a non-empty string, otherwise the file time is used. Numbers, null, booleans, arrays and
  // objects without a string id are skipped, and of the two elements carrying an empty id only one
  // remains.
  const std::string backfill = "2021-03-04T05:06:07Z";
  EXPECT_EQ(h.ids, (std::vector<AgentEntry>{{"bare", backfill},
                                            {"kept", "2026-01-01T00:00:00Z"},
                                            {"starter", backfill},
                                            {"blank-time", backfill},
                                            {"odd-time", backfill},
                                            {"", backfill}}));
}

// The version field is ignored on write; the output is the indented version-2 form with no
// trailing newline.
TEST_F(AgentIdsTest, WritesThePrettyVersionTwoForm) {
  AgentIds h;
  h.version = 1;  // always written as 2
  h.ids = {{"starter", "2026-05-10T14:32:00Z"}};
  h.last_used = "starter";
  ASSERT_TRUE(write_to(file(), h));
  EXPECT_EQ(util::read_file(file()).value(),
            "{\n"
            "  \"version\": 2,\n"
            "  \"ids\": [\n"
            "    {\n"
            "      \"id\": \"starter\",\n"
            "      \"last_active\": \"2026-05-10T14:32:00Z\"\n"
            "    }\n"
            "  ],\n"
            "  \"last_used\": \"starter\"\n"
            "}");
  // The write must not leave its temporary sibling behind.
  EXPECT_FALSE(fs::exists(file().parent_path() / "LIVE_AGENT_IDS.json.tmp"));

  // A default history writes an empty ids array and an empty last_used.
  ASSERT_TRUE(write_to(file(), AgentIds{}));
  EXPECT_EQ(util::read_file(file()).value(),
            "{\n  \"version\": 2,\n  \"ids\": [],\n  \"last_used\": \"\"\n}");
}

TEST_F(AgentIdsTest, WriteCreatesParentsAndReadsBackTheSame) {
  const fs::path deep = dir.path() / "a" / "b" / "ids.json";
  AgentIds h;
  h.ids = {{"one", "2020-02-02T00:00:00Z"}, {"caf\xC3\xA9 \"q\"", "2021-01-01T00:00:00Z"}};
  h.last_used = "one";
  ASSERT_TRUE(write_to(deep, h));
  const std::string text = util::read_file(deep).value();
  // Quotes are escaped while the multi-byte character is written as raw UTF-8, and reading the
  // file back returns every field unchanged.
  EXPECT_NE(text.find("caf\xC3\xA9 \\\"q\\\""), std::string::npos) << text;
  const AgentIds back = read_from(deep);
  EXPECT_EQ(back.version, 2u);
  EXPECT_EQ(back.ids, h.ids);
  EXPECT_EQ(back.last_used, h.last_used);
}

TEST_F(AgentIdsTest, WriteFailuresAreReported) {
  ASSERT_TRUE(util::write_file(dir.path() / "plain", "x"));
  // A parent path that is a regular file cannot become a directory, so write_to returns false.
  EXPECT_FALSE(write_to(dir.path() / "plain" / "ids.json", AgentIds{}));
  AgentIds bad;
  bad.ids = {{"\xFF", "2020-02-02T00:00:00Z"}};
  // An id that cannot be encoded as JSON text also makes write_to return false.
  EXPECT_FALSE(write_to(dir.path() / "ids.json", bad));
}

// Bumping with no file creates it with one entry stamped with the current time; Start also sets
// last_used.
TEST_F(AgentIdsTest, BumpOnAMissingFileStartsTheHistory) {
  bump_at(file(), "newbie", BumpKind::Start);
  const AgentIds h = read_from(file());
  ASSERT_EQ(h.ids.size(), 1u);
  EXPECT_EQ(h.ids[0].id, "newbie");
  EXPECT_FALSE(h.ids[0].last_active.empty());
  EXPECT_EQ(h.last_used, "newbie");
  EXPECT_EQ(h.version, 2u);
}

TEST_F(AgentIdsTest, OnlyStartAndReviveMoveLastUsed) {
  struct Case {
    BumpKind kind;
    const char* second;
    const char* last_used;
  } cases[] = {
      {BumpKind::Revive, "newer", "newer"},         {BumpKind::Start, "other", "other"},
      {BumpKind::Commune, "communer", "starter"},   {BumpKind::ReAttach, "reattacher", "starter"},
      {BumpKind::EchoCommune, "echoer", "starter"},
  };
  // Each case starts from a fresh directory with starter recorded by Start, then bumps a second
  // id; a new id is appended after the existing ones, and last_used follows it only for Start and
  // Revive.
  for (const auto& c : cases) {
    TempDir d;
    const fs::path path = d.path() / "ids.json";
    bump_at(path, "starter", BumpKind::Start);
    bump_at(path, c.second, c.kind);
    const AgentIds h = read_from(path);
    ASSERT_EQ(h.ids.size(), 2u) << c.second;
    EXPECT_EQ(h.ids[1].id, c.second);
    EXPECT_EQ(h.last_used, c.last_used) << c.second;
  }
}

TEST_F(AgentIdsTest, BumpRefreshesOnlyTheBumpedEntryInPlace) {
  const fs::path path = dir.path() / "ids.json";
  ASSERT_TRUE(util::write_file(path, R"({"ids":["legacy",
      {"id":"a","last_active":"2020-02-02T00:00:00Z"},
      {"id":"b","last_active":"2020-02-02T00:00:00Z"},
      {"id":""}, 7],"last_used":"a"})"));
  set_mtime(path, 1614834367);
  // Bumping an existing id refreshes its last_active in place without moving it; a different case
  // spelling is a new id appended at the end. The write stores the backfill time for the legacy
  // entry, while the empty id and the number do not survive. Commune leaves last_used at a.
  bump_at(path, "b", BumpKind::Commune);
  bump_at(path, "B", BumpKind::Commune);  // ids are case-sensitive
  const AgentIds h = read_from(path);
  ASSERT_EQ(h.ids.size(), 4u);
  EXPECT_EQ(h.ids[0], (AgentEntry{"legacy", "2021-03-04T05:06:07Z"}));  // backfill now stored
  EXPECT_EQ(h.ids[1], (AgentEntry{"a", "2020-02-02T00:00:00Z"}));
  EXPECT_EQ(h.ids[2].id, "b");
  EXPECT_NE(h.ids[2].last_active, "2020-02-02T00:00:00Z");
  EXPECT_EQ(h.ids[3].id, "B");
  EXPECT_EQ(h.last_used, "a");
  EXPECT_EQ(h.version, 2u);
}

TEST_F(AgentIdsTest, BumpReplacesAMalformedFile) {
  const fs::path path = dir.path() / "ids.json";
  ASSERT_TRUE(util::write_file(path, "{not valid json"));
  testing::internal::CaptureStderr();
  // The malformed file reads as empty, so the bump writes a history holding only the new id, and
  // ReAttach leaves last_used empty.
  bump_at(path, "fresh", BumpKind::ReAttach);
  testing::internal::GetCapturedStderr();
  const AgentIds h = read_from(path);
  ASSERT_EQ(h.ids.size(), 1u);
  EXPECT_EQ(h.ids[0].id, "fresh");
  EXPECT_EQ(h.last_used, "");
}

TEST_F(AgentIdsTest, BumpSwallowsAFailedWrite) {
  ASSERT_TRUE(util::write_file(dir.path() / "plain", "x"));
  testing::internal::CaptureStderr();
  bump_at(dir.path() / "plain" / "ids.json", "x", BumpKind::Start);
  // bump_at returns nothing and prints nothing when its write fails.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(AgentIdsTest, BumpAndReadUseTheProjectFileOfTheCurrentDirectory) {
  EXPECT_EQ(agent_ids_path(), fs::path(".claude/LIVE_AGENT_IDS.json"));
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  bump("here", BumpKind::Start);
  const AgentIds h = read();
  // bump and read resolve the relative path against the current directory, so the directory is
  // restored before any assertion can end the test early.
  fs::current_path(before);
  ASSERT_EQ(h.ids.size(), 1u);
  EXPECT_EQ(h.ids[0].id, "here");
  EXPECT_TRUE(fs::is_regular_file(file()));
}

// Two processes record activity in one agent-id history at the same time:
// the history always parses and never loses the id it held before, and the
// writers leave no temporary files.
TEST_F(AgentIdsTest, ConcurrentBumpsKeepTheHistoryWhole) {
  // Each of the two writers bumps its own id this many times.
  constexpr int kRounds = 300;
  const fs::path history = file();
  bump_at(history, "keep", BumpKind::Start);
  int reads = 0, broken = 0;
  // run_together starts two atomic_writer processes with these arguments while the second callback
  // keeps reading the history until done is set; it returns their exit statuses.
  const auto status = test::run_together(
      test::bin_path("atomic_writer"), dir.path() / "go", 2,
      [&](int w) {
        return std::vector<std::string>{"bump", util::to_utf8(history),
                                        "agent-" + std::to_string(w), std::to_string(kRounds)};
      },
      [&](const std::atomic<bool>& done) {
        while (!done) {
          const auto text = util::read_file(history);
          // A failed read is skipped rather than counted, since only text that was read can be
          // judged.
          if (!text) continue;
          ++reads;
          const auto json = nlohmann::json::parse(*text, nullptr, false);
          // A read counts as broken when it does not parse, lacks ids, or no longer holds the keep
          // id bumped before the writers started.
          if (json.is_discarded() || !json.contains("ids") ||
              text->find("\"keep\"") == std::string::npos) {
            ++broken;
          }
        }
      });
  EXPECT_EQ(status, (std::vector<int>{0, 0}));
  EXPECT_EQ(broken, 0) << "of " << reads << " reads";
  std::set<std::string> ids;
  for (const AgentEntry& e : read_from(history).ids) ids.insert(e.id);
  EXPECT_TRUE(ids.contains("keep"));
  // Each bump reads, changes and writes back without a lock, so one writer
  // may write over the other's last id; never over both.
  EXPECT_TRUE(ids.contains("agent-0") || ids.contains("agent-1"));
  // Only the history itself remains in its folder, so neither writer left a temporary file.
  EXPECT_EQ(test::entry_names(history.parent_path()),
            std::vector<std::string>{"LIVE_AGENT_IDS.json"});
}

TEST(AgentIdsTime, MtimeFallsBackToTheEpoch) {
  TempDir dir;
  // A missing file gives the epoch instead of an error.
  EXPECT_EQ(file_mtime_iso(dir.path() / "missing"), "1970-01-01T00:00:00Z");
  const fs::path p = dir.path() / "f";
  ASSERT_TRUE(util::write_file(p, ""));
  set_mtime(p, 1767225600);
  EXPECT_EQ(file_mtime_iso(p), "2026-01-01T00:00:00Z");
}

TEST(AgentIdsTime, IsoToEpochParsesRfc3339OrGivesZero) {
  struct Case {
    const char* text;
    std::int64_t epoch;
  } cases[] = {
      {"", 0},
      {"not-a-timestamp", 0},
      {"2026-01-01T00:00:00", 0},
      {"2026-01-01T00:00:00Z", 1767225600},
      {"2026-01-01T02:00:00+02:00", 1767225600},
      {"2026-01-01T00:00:00.999Z", 1767225600},
      {"1970-01-01T00:00:00Z", 0},
      // Short, blank-padded and impossible dates are not read as some date.
      {" 026-01-01T00:00:00Z", 0},
      {"2026-01- 1T00:00:00Z", 0},
      {"2026-02-31T00:00:00Z", 0},
  };
  // Only full RFC 3339 text with a zone parses: a missing zone, padded or short fields and an
  // impossible day all give 0, an offset is applied and fractional seconds are dropped. The epoch
  // itself also gives 0, so 0 cannot tell a failure from that instant.
  for (const auto& c : cases) EXPECT_EQ(iso_to_epoch(c.text), c.epoch) << c.text;
  const std::string now = current_iso_utc();
  // Twenty characters hold a four-digit year, two-digit month, day, hour, minute and second with
  // their separators, the T and the closing Z, so no fractional seconds are written.
  EXPECT_EQ(now.size(), 20u);
  EXPECT_EQ(now.back(), 'Z');
  // The margin allows the second to roll over between the two readings.
  EXPECT_LT(std::abs(iso_to_epoch(now) - util::now_secs()), 2);
}

}  // namespace
}  // namespace vurn::common
