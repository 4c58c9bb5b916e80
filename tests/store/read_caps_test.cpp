// A file over the cap its reader takes counts as damaged, and no writer of
// the data home makes one: the perch record, the alarm file and the stored
// context would otherwise be written once and never read again, and the
// perch, the alarms or the context lost with them.
#include "store/read_caps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "alarms/alarm_file.h"
#include "live/context_store.h"
#include "live/live_home.h"
#include "store/context_paths.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "store/wrapper_state.h"
#include "util/fs.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;

class ReadCaps : public test::LiveHome {
 protected:
  void SetUp() override {
    LiveHome::SetUp();
    // No git: the saves are about the documents, not their history.
    env.set("PATH", util::to_utf8(empty_bin_.path()));
  }
  test::TempDir empty_bin_;
};

TEST_F(ReadCaps, APerchRecordOverItsCapIsNeitherReadNorWritten) {
  const fs::path dir = add({.id = "p"});
  const std::string before = util::read_file(common::info_path(dir)).value();
  auto info = common::read_info(dir).value();
  info.session_id = std::string(common::PERCH_RECORD_CAP, 's');
  const auto refused = common::write_info(dir, info);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), util::FileFault::over_cap);
  EXPECT_EQ(util::read_file(common::info_path(dir)), before);

  // Written by another hand, it is no record: never parsed.
  ASSERT_TRUE(util::write_file(common::info_path(dir),
                               before.substr(0, before.size() - 1) + ",\"pad\":\"" +
                                   std::string(common::PERCH_RECORD_CAP, 'p') + "\"}"));
  EXPECT_FALSE(common::read_info(dir));
}

TEST_F(ReadCaps, AnAlarmThatWouldTakeItsFilePastTheCapIsNotStored) {
  const fs::path file = common::pulse_file("self").value();
  ASSERT_TRUE(alarms::update_alarm_file(
      file, [](auto& entries) { entries.push_back({4102444800, "kept"}); }));
  const std::string before = util::read_file(file).value();
  const auto refused = alarms::update_alarm_file(file, [](auto& entries) {
    entries.push_back({4102444801, std::string(common::ALARM_FILE_CAP, 'm')});
  });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("cannot write the alarm file"), std::string::npos)
      << refused.error();
  EXPECT_EQ(util::read_file(file), before);
  EXPECT_EQ(alarms::load_with_mtime(file).entries.size(), 1u);
}

TEST_F(ReadCaps, AContextSaveThatWouldTakeTheDocumentPastTheCapKeepsTheOldOne) {
  const fs::path doc = common::context_file("self").value();
  const std::string before = "## Status\n" + std::string(common::CONTEXT_DOCUMENT_CAP - 100, 'c');
  ASSERT_TRUE(util::write_file(doc, before));
  const auto refused = live::context_save_result("self", std::string(200, 's'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "failed to write context: the document would grow past its 16 MiB cap");
  EXPECT_EQ(util::read_file(doc, common::CONTEXT_DOCUMENT_CAP), before);
  EXPECT_TRUE(live::context_save_result("self", "short"));
}

TEST_F(ReadCaps, AHandOffRecordOverItsCapIsDeletedLikeAMalformedOne) {
  const fs::path dir = add({.id = "self-psyche", .state = common::PerchState::Psyche});
  const fs::path record = common::wrapper_state_path(dir);
  ASSERT_TRUE(util::write_file(
      record, R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":2,"pad":")" +
                  std::string(common::HANDOFF_RECORD_CAP, 'p') + "\"}"));
  EXPECT_FALSE(common::load_and_delete(record));
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace vurn
