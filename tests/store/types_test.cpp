/*
 * Tests InfoJson, the perch record stored in info.json. The tests cover four areas: its compact
 * serialization in fixed field order and its escaping; strict parsing of stored text; the tables
 * of state names; and InfoJson::make. Parse tests feed raw JSON and expect either exact field
 * values or no record at all. Round-trip tests compare serialize_info followed by parse_info
 * against the starting record. The file tests use a temporary directory for missing, malformed and
 * half-written files, including a writer thread that races a reader.
 */
#include "store/types.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/test_env.h"
#include "support/text_match.h"
#include "util/fs.h"

namespace vurn::common {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Six required keys, one per line, in file order.
constexpr const char* kLegacy = R"({
  "vurn_id": "legacy",
  "started": "2026-01-01 00:00:00 PST",
  "mode": "listen",
  "pid": 1234,
  "session_id": "sid-legacy",
  "state": "live"
})";

// Fills every field except parent_id and agent_id, which tests set when they need them.
InfoJson full_record() {
  InfoJson info;
  info.vurn_id = "alpha";
  info.started = "2026-01-01 00:00:00 PST";
  info.mode = "listen";
  info.pid = PidValue::number(1234);
  info.session_id = "sid-x";
  info.state = PerchState::Live;
  info.parent_pid = 5678;
  info.cwd = "/repo/foo";
  return info;
}

TEST(InfoJsonForm, IsCompactInFieldOrderWithAbsentOptionalsLeftOut) {
  EXPECT_EQ(
      serialize_info(full_record()),
      R"({"vurn_id":"alpha","started":"2026-01-01 00:00:00 PST","mode":"listen",)"
      R"("pid":1234,"session_id":"sid-x","state":"live","parent_pid":5678,"cwd":"/repo/foo"})");

  // parent_id and agent_id are written between parent_pid and cwd.
  InfoJson all = full_record();
  all.parent_id = "p";
  all.agent_id = "a";
  EXPECT_EQ(serialize_info(all),
            R"({"vurn_id":"alpha","started":"2026-01-01 00:00:00 PST","mode":"listen",)"
            R"("pid":1234,"session_id":"sid-x","state":"live","parent_pid":5678,)"
            R"("parent_id":"p","agent_id":"a","cwd":"/repo/foo"})");

  // Unset optionals are left out rather than written as null, and a text pid is written quoted.
  InfoJson bare = full_record();
  bare.parent_pid.reset();
  bare.cwd.reset();
  bare.pid = PidValue::text("BUSY");
  EXPECT_EQ(serialize_info(bare),
            R"({"vurn_id":"alpha","started":"2026-01-01 00:00:00 PST","mode":"listen",)"
            R"("pid":"BUSY","session_id":"sid-x","state":"live"})");
}

TEST(InfoJsonForm, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  InfoJson info = full_record();
  // Mixes non-ASCII UTF-8 bytes with a quote, a backslash, a newline, a tab and the control byte
  // 0x01.
  info.cwd = "C:/Users/\xC3\xA9l\xC3\xA8ve/\"q\"\\x\n\t\x01";
  const std::string text = serialize_info(info);
  EXPECT_NE(text.find(R"("cwd":"C:/Users/)"
                      "\xC3\xA9l\xC3\xA8ve"
                      R"(/\"q\"\\x\n\t\u0001")"),
            std::string::npos)
      << text;
  // No raw newline is left in the text, so the record stays on one line.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(parse_info(text), info);
}

TEST(InfoJsonForm, RoundTripsEveryStateAndPidKind) {
  for (const auto state :
       {PerchState::Listener, PerchState::Capsule, PerchState::Live, PerchState::Psyche,
        PerchState::Spine, PerchState::Touch, PerchState::Working}) {
    // Pid kinds at both ends of the uint32 range, text that looks numeric (which must stay text),
    // and empty text.
    for (const auto& pid : {PidValue::number(0), PidValue::number(4294967295u),
                            PidValue::text("BUSY"), PidValue::text("1234"), PidValue::text("")}) {
      InfoJson info = full_record();
      info.state = state;
      info.pid = pid;
      info.parent_id = "parent";
      info.agent_id = "agent";
      const std::string text = serialize_info(info);
      // Each state is written under its JSON name.
      EXPECT_NE(text.find("\"state\":\"" + std::string(perch_state_json(state)) + "\""),
                std::string::npos);
      EXPECT_EQ(parse_info(text), info) << text;
    }
  }
}

TEST(InfoJsonForm, StateNames) {
  // JSON names are lowercase and display names are capitalized; perch_state_from_json accepts only
  // the exact JSON name.
  EXPECT_EQ(perch_state_json(PerchState::Capsule), "capsule");
  EXPECT_EQ(perch_state_display(PerchState::Capsule), "Capsule");
  EXPECT_EQ(perch_state_display(PerchState::Working), "Working");
  EXPECT_EQ(perch_state_from_json("working"), PerchState::Working);
  EXPECT_EQ(perch_state_from_json("Working"), std::nullopt);
}

TEST(InfoJsonMake, StampsNowAndLeavesTheCarriedFieldsEmpty) {
  const InfoJson info =
      InfoJson::make("beta", "listen", 42, "sid", PerchState::Listener, std::nullopt, std::nullopt);
  EXPECT_EQ(info.vurn_id, "beta");
  EXPECT_EQ(info.pid, PidValue::number(42));
  // started is the current local timestamp, in the same shape local_timestamp produces.
  EXPECT_TRUE(test::matches(info.started, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))"))
      << info.started;
  // Unset carried fields stay unset and are left out of the text.
  EXPECT_FALSE(info.parent_id || info.agent_id || info.parent_pid || info.cwd);
  const std::string text = serialize_info(info);
  for (const char* key : {"parent_pid", "parent_id", "agent_id", "cwd"}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
  EXPECT_EQ(parse_info(text), info);

  const InfoJson live =
      InfoJson::make("beta", "listen", 42, "sid", PerchState::Live, 7u, std::string("/repo/foo"));
  // Given a parent pid and a cwd, make writes them as the last two keys.
  EXPECT_NE(serialize_info(live).find(R"("parent_pid":7,"cwd":"/repo/foo"})"), std::string::npos);
}

TEST(InfoJsonParse, AcceptsStoredRecordsOfOtherWriters) {
  const auto legacy = parse_info(kLegacy);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->vurn_id, "legacy");
  EXPECT_EQ(legacy->pid, PidValue::number(1234));
  EXPECT_EQ(legacy->state, PerchState::Live);
  // A record holding only the six required keys parses, with every optional unset.
  EXPECT_FALSE(legacy->parent_pid || legacy->parent_id || legacy->agent_id || legacy->cwd);

  // Other order, unknown keys of every kind, nulls for optionals, blanks.
  const auto other = parse_info(R"(
    { "state" : "working", "extra": {"nested": [1, 2, {"x": null}], "nested": 2},
      "cwd": null, "parent_pid": 4294967295, "session_id": "", "agent_id": null,
      "pid": "BUSY", "mode": "listen", "flag": true, "started": "s", "vurn_id": "w",
      "more": [], "parent_id": "par" }
  )");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->state, PerchState::Working);
  EXPECT_EQ(other->pid, PidValue::text("BUSY"));
  // 4294967295, the uint32 maximum, is a valid parent pid.
  EXPECT_EQ(other->parent_pid, 4294967295u);
  EXPECT_EQ(other->parent_id, "par");
  EXPECT_FALSE(other->cwd || other->agent_id);
  EXPECT_EQ(other->session_id, "");
  // Unknown keys are not carried over.
  EXPECT_EQ(serialize_info(*other).find("extra"), std::string::npos);
}

TEST(InfoJsonParse, PidIsANumberBeforeAText) {
  // A pid is a number only as a plain integer from 0 to 4294967295, and quoted text is kept as
  // text. A minus sign (even -0), overflow, a fraction (even 1.0), an exponent, a boolean, null or
  // a container refuses the whole record.
  struct Case {
    const char* pid;
    std::optional<PidValue> expected;
  } cases[] = {
      {"0", PidValue::number(0)},
      {"4294967295", PidValue::number(4294967295u)},
      {R"("1234")", PidValue::text("1234")},
      {R"("BUSY")", PidValue::text("BUSY")},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"4294967296", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"1.5", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    // The pid is spliced into an otherwise valid record, so only the pid decides the result.
    const std::string text = std::string(R"({"vurn_id":"a","started":"s","mode":"m","pid":)") +
                             c.pid + R"(,"session_id":"x","state":"listener"})";
    const auto info = parse_info(text);
    if (c.expected) {
      ASSERT_TRUE(info) << c.pid;
      EXPECT_EQ(info->pid, *c.expected) << c.pid;
    } else {
      EXPECT_FALSE(info) << c.pid;
    }
  }
}

TEST(InfoJsonParse, RefusesMalformedRecords) {
  // Refused inputs: a repeated top-level key, even an unknown one; a state that differs from a
  // known name in any way; a mistyped required or optional key; a parent_pid outside uint32;
  // anything beyond one whole object; an unpaired surrogate escape or an invalid UTF-8 byte; and
  // empty, null or string text.
  const char* cases[] = {
      // A key of the record given twice, known or not.
      R"({"vurn_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"live","pid":2})",
      R"({"vurn_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"live","cwd":"/a","cwd":"/a"})",
      R"({"vurn_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"live","z":1,"z":1})",
      // State names are exact.
      R"({"vurn_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"Live"})",
      R"({"vurn_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"idle"})",
      R"({"vurn_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":""})",
      // Mistyped required and optional keys.
      R"({"vurn_id":7,"started":"s","mode":"m","pid":1,"session_id":"x","state":"live"})",
      R"({"vurn_id":"a","started":"s","mode":"m","pid":1,"session_id":null,"state":"live"})",
      R"({"vurn_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"live","parent_pid":"5678"})",
      R"({"vurn_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"live","parent_pid":-1})",
      R"({"vurn_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"live","parent_pid":4294967296})",
      R"({"vurn_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"live","cwd":5})",
      R"({"vurn_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"live","agent_id":false})",
      R"({"vurn_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"live","parent_id":[]})",
      // Not one whole JSON object.
      R"({not valid json)",
      R"({"vurn_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"live"}x)",
      R"({"vurn_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"live"}{})",
      R"({"vurn_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"live",})",
      R"({"vurn_id":"a","started":"s","mode":"m","pid":1,/*c*/"session_id":"x","state":"live"})",
      R"([{"vurn_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"live"}])",
      "\xEF\xBB\xBF"
      R"({"vurn_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"live"})",
      R"({"vurn_id":"\ud800","started":"s","mode":"m","pid":1,"session_id":"x","state":"live"})",
      "{\"vurn_id\":\"\xFF\",\"started\":\"s\",\"mode\":\"m\",\"pid\":1,\"session_id\":\"x\",\"state\":\"live\"}",
      "",
      "null",
      R"("text")",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_info(text)) << text;
}

TEST(InfoJsonParse, EveryRequiredKeyIsNeeded) {
  for (const char* key : {"vurn_id", "started", "mode", "pid", "session_id", "state"}) {
    auto j = std::string(kLegacy);
    // The search includes the quotes, so it hits the key and not a value.
    const size_t at = j.find(std::string("\"") + key + "\"");
    ASSERT_NE(at, std::string::npos);
    // Rename the key; the record then has an unknown key instead.
    j.replace(at + 1, 0, "x_");
    EXPECT_FALSE(parse_info(j)) << key;
  }
}

TEST(InfoJsonParse, AHalfWrittenRecordNeverParses) {
  const std::string text = serialize_info(full_record());
  // Every strict prefix, from the empty string up to one byte short, must be refused, so a
  // half-written file never reads as a shorter valid record.
  for (size_t n = 0; n < text.size(); ++n) {
    EXPECT_FALSE(parse_info(text.substr(0, n))) << n;
  }
}

TEST(InfoFileReaders, GiveNothingForMissingOrBadRecords) {
  TempDir dir;
  const auto file = dir.path() / "info.json";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    // The values each reader should give; a record counts as read when either one gives something.
    std::optional<std::uint32_t> pid, parent;
  } cases[] = {
      {"no file", std::nullopt, std::nullopt, std::nullopt},
      {"unclosed object", R"({"vurn_id":"a")", std::nullopt, std::nullopt},
      {"not utf-8", "{\"vurn_id\":\"a\xC0\"}", std::nullopt, std::nullopt},
      {"numeric pid, no parent", kLegacy, 1234u, std::nullopt},
      {"text pid with parent",
       R"({"vurn_id":"a","started":"s","mode":"m","pid":"BUSY","session_id":"x","state":"live","parent_pid":99})",
       std::nullopt, 99u},
      {"pid too large",
       R"({"vurn_id":"a","started":"s","mode":"m","pid":4294967296,"session_id":"x","state":"live","parent_pid":99})",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(file, ec);
    if (c.content) {
      ASSERT_TRUE(util::write_file(file, *c.content));
    }
    EXPECT_EQ(get_pid_from_info(dir.path()), c.pid) << c.name;
    EXPECT_EQ(get_parent_pid_from_info(dir.path()), c.parent) << c.name;
    // In these cases a valid record always carries a numeric pid or a parent pid, so either reader
    // giving a value stands for read_info succeeding.
    EXPECT_EQ(read_info(dir.path()).has_value(), c.pid || c.parent) << c.name;
  }
  // A directory where the record belongs reads as no record.
  fs::remove(file);
  // A directory at info.json reads as no record rather than an error.
  fs::create_directory(file);
  EXPECT_FALSE(read_info(dir.path()));
}

TEST(InfoFileReaders, WriteInfoReplacesTheWholeFile) {
  TempDir dir;
  // The old file is longer than any serialized record, so a write that left the old tail would be
  // caught.
  ASSERT_TRUE(util::write_file(dir.path() / "info.json", std::string(4096, ' ') + kLegacy));
  const InfoJson info = full_record();
  ASSERT_TRUE(write_info(dir.path(), info));
  // The file must hold exactly the new text, with nothing left over.
  EXPECT_EQ(util::read_file(dir.path() / "info.json").value(), serialize_info(info));
  EXPECT_EQ(read_info(dir.path()), info);
}

// A record rewritten in place (as the session-start hook and a listener's
// release do) is not read as missing by a reader that meets it halfway:
// emptied, or cut short, and finished a moment later.
TEST(InfoFileReaders, ARecordMetHalfwayThroughAnInPlaceRewriteIsReadOnceWhole) {
  TempDir dir;
  const InfoJson info = full_record();
  const std::string whole = serialize_info(info);
  // Two broken states are tried: an emptied file, and one cut at half its length.
  for (const std::string& halfway : {std::string(), whole.substr(0, whole.size() / 2)}) {
    ASSERT_TRUE(util::write_file(dir.path() / "info.json", halfway));
    std::thread writer([&] {
      // The writer finishes only after the reader has started on the broken file, so the
      // expectation below holds only if read_info returns the whole record rather than nothing.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_TRUE(write_info(dir.path(), info));
    });
    EXPECT_EQ(read_info(dir.path()), info) << "met as \"" << halfway << "\"";
    // Joining before the next iteration keeps its rewrite of the file from overlapping this
    // writer.
    writer.join();
  }
}

}  // namespace
}  // namespace vurn::common
