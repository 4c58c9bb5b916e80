// Every reader of JSON that comes from outside the process (the perch record,
// the hand-off record, the installed-plugins manifest, the agent-id history,
// the session cache, hook input, the alarm file, the status record) takes a
// document nested deeper than 64 levels as malformed. One nested 50 000 deep once ran the parser
// out of stack; here it is refused like any other broken file.
#include <gtest/gtest.h>

#include <string>

#include "alarms/alarm_file.h"
#include "hooks/message_hook.h"
#include "live/context_store.h"
#include "store/agent_ids.h"
#include "store/handoff.h"
#include "store/session_lookup.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "store/wrapper_state.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/json_depth.h"
#include "util/path.h"

namespace vurn::common {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::TempHomeTest;

constexpr std::size_t kCrash = 50000;

std::string arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// A perch record with one more member, `x`, nested `extra` levels below it.
std::string record_with(std::size_t extra) {
  return R"({"vurn_id":"p","started":"s","mode":"listen","pid":7,"session_id":"","state":"listener","x":)" +
         arrays(extra) + "}";
}

TEST(DeepJson, PerchRecordPastTheLimitIsMalformed) {
  // The record itself is the first level.
  EXPECT_TRUE(parse_info(record_with(util::MAX_JSON_DEPTH - 1)));
  EXPECT_FALSE(parse_info(record_with(util::MAX_JSON_DEPTH)));
  EXPECT_FALSE(parse_info(record_with(kCrash)));
  EXPECT_FALSE(parse_info(std::string(kCrash, '{')));
}

TEST(DeepJson, HandOffRecordPastTheLimitIsMalformedAndStillDeleted) {
  TempDir dir;
  const fs::path path = dir.path() / "wrapper-state.json";
  ASSERT_TRUE(util::write_file(
      path,
      R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":2,"x":)" + arrays(kCrash) + "}"));
  EXPECT_FALSE(load_and_delete(path));
  EXPECT_FALSE(fs::exists(path));
}

TEST(DeepJson, ManifestPastTheLimitNamesNoInstallPath) {
  const auto manifest = [](std::size_t extra) {
    return R"({"plugins":{"vorq@dornik":[{"installPath":"/p/1.2.3","x":)" + arrays(extra) + "}]}}";
  };
  // The manifest, `plugins`, the record list and its first entry are four levels.
  EXPECT_EQ(plugin_install_path(manifest(util::MAX_JSON_DEPTH - 4)), "/p/1.2.3");
  EXPECT_FALSE(plugin_install_path(manifest(util::MAX_JSON_DEPTH - 3)));
  EXPECT_FALSE(plugin_install_path(manifest(kCrash)));
}

TEST(DeepJson, AgentIdHistoryPastTheLimitIsReportedAndEmpty) {
  TempDir dir;
  const fs::path path = dir.path() / "LIVE_AGENT_IDS.json";
  ASSERT_TRUE(
      util::write_file(path, R"({"version":2,"ids":[{"id":"a","x":)" + arrays(kCrash) + "}]}"));
  testing::internal::CaptureStderr();
  const AgentIds ids = read_from(path);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ids.ids.empty());
  EXPECT_TRUE(err.starts_with("[agent_ids] malformed JSON at ")) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

TEST_F(TempHomeTest, DeepSessionCacheCountsAsEmptyAndIsWrittenAnew) {
  const fs::path dir = perch_dir("p").value();
  fs::create_directories(dir);
  ASSERT_TRUE(write_info(dir, InfoJson::make("p", "listen", 1, "sess", PerchState::Listener,
                                             std::nullopt, std::nullopt)));
  ASSERT_TRUE(util::touch_file(dir / "ready"));
  ASSERT_TRUE(
      util::write_file(session_cache_path().value(), R"({"other":)" + arrays(kCrash) + "}"));
  EXPECT_EQ(find_perch_by_session("sess"), "p");
  const auto cache = util::read_file(session_cache_path().value());
  ASSERT_TRUE(cache);
  EXPECT_EQ(*cache, R"({"sess":"p"})");
}

TEST(DeepJson, AlarmFilePastTheLimitIsUnreadableAndLeftAsItIs) {
  const auto list = [](std::size_t extra) {
    return R"([{"epoch":5,"message":"m","x":)" + arrays(extra) + "}]";
  };
  // The list and its entry are two levels.
  EXPECT_EQ(alarms::parse_alarm_list(list(util::MAX_JSON_DEPTH - 2))->size(), 1u);
  EXPECT_FALSE(alarms::parse_alarm_list(list(util::MAX_JSON_DEPTH - 1)));
  EXPECT_FALSE(alarms::parse_alarm_list(std::string(10 << 20, '[')));
  TempDir dir;
  const fs::path path = dir.path() / "self.json";
  ASSERT_TRUE(util::write_file(path, list(kCrash)));
  const auto loaded = alarms::load_with_mtime(path);
  EXPECT_TRUE(loaded.entries.empty());
  EXPECT_FALSE(loaded.readable);
  const auto update = alarms::update_alarm_file(path, [](auto& entries) { entries.clear(); });
  ASSERT_FALSE(update);
  EXPECT_NE(update.error().find("is not a JSON array of alarms"), std::string::npos);
  EXPECT_EQ(util::read_file(path), list(kCrash));
}

TEST(DeepJson, StatusRecordPastTheLimitIsNone) {
  const auto status = [](std::size_t extra) {
    return R"({"generation":1,"session_name":"s","last_started":"t","x":)" + arrays(extra) + "}";
  };
  EXPECT_TRUE(live::parse_psyche_status(status(util::MAX_JSON_DEPTH - 1)));
  EXPECT_FALSE(live::parse_psyche_status(status(util::MAX_JSON_DEPTH)));
  EXPECT_FALSE(live::parse_psyche_status(status(kCrash)));
}

TEST(DeepJson, HookInputPastTheLimitIsNoInput) {
  const auto input = [](std::size_t extra) {
    return R"({"session_id":"s","x":)" + arrays(extra) + "}";
  };
  EXPECT_TRUE(hooks::is_hook_input(input(util::MAX_JSON_DEPTH - 1)));
  EXPECT_FALSE(hooks::is_hook_input(input(util::MAX_JSON_DEPTH)));
  EXPECT_FALSE(hooks::is_hook_input(input(kCrash)));
  EXPECT_FALSE(hooks::is_hook_input(arrays(kCrash)));
}

}  // namespace
}  // namespace vurn::common
