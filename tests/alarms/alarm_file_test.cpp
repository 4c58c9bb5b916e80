/*
 * Tests the alarm file. write_back stores epoch and message pairs as two-space indented JSON.
 * load_with_mtime reads them back with the modification time and a flag that says whether the text
 * was a readable array. update_alarm_file runs load, change and write under a lock file. The tests
 * check the exact text, the escaping, which array elements are dropped on reading, and that locked
 * updates from many threads lose nothing.
 */
#include "alarms/alarm_file.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "store/vurnery.h"
#include "support/test_env.h"
#include "util/file_lock.h"
#include "util/fs.h"
#include "util/path.h"

namespace vurn::alarms {
namespace {

using namespace std::chrono_literals;

class AlarmFile : public ::testing::Test {
 protected:
  fs::path file() const { return dir.path() / "alpha.json"; }
  // A missing file reads as "<missing>", a text that no expected JSON matches.
  std::string text() const { return util::read_file(file()).value_or("<missing>"); }
  void put(const std::string& content) const { ASSERT_TRUE(util::write_file(file(), content)); }
  test::TempDir dir;
};

TEST_F(AlarmFile, WrittenFormIsJsonStringifyWithTwoSpaces) {
  write_back(file(), {{1700000000, "first"}, {1700000100, "second"}});
  EXPECT_EQ(text(),
            "[\n"
            "  {\n"
            "    \"epoch\": 1700000000,\n"
            "    \"message\": \"first\"\n"
            "  },\n"
            "  {\n"
            "    \"epoch\": 1700000100,\n"
            "    \"message\": \"second\"\n"
            "  }\n"
            "]");
  // No alpha.json.tmp may be left beside the file once the write is done.
  EXPECT_FALSE(util::exists(dir.path() / "alpha.json.tmp"));

  write_back(file(), {});
  // An empty list is written as [] on one line, with no trailing line break.
  EXPECT_EQ(text(), "[]");
}

TEST_F(AlarmFile, StringsAreEscapedAsJsonStringifyEscapesThem) {
  const std::string message =
      std::string("q\" b\\ /n\n r\r t\t b\b f\f \x01\x1f\x7f caf\xC3\xA9 \xF0\x9F\x98\x80");
  write_back(file(), {{-5, message}});
  EXPECT_EQ(text(),
            "[\n  {\n    \"epoch\": -5,\n    \"message\": \"q\\\" b\\\\ /n\\n r\\r t\\t b\\b f\\f "
            "\\u0001\\u001f\x7f caf\xC3\xA9 \xF0\x9F\x98\x80\"\n  }\n]");
  const LoadedAlarms back = load_with_mtime(file());
  EXPECT_EQ(back.entries, (std::vector<PulseEntry>{{-5, message}}));
}

TEST_F(AlarmFile, LoadGivesEntriesInOrderWithATime) {
  write_back(file(), {{1700000000, "first"}, {1700000100, "second"}});
  const LoadedAlarms loaded = load_with_mtime(file());
  EXPECT_EQ(loaded.entries,
            (std::vector<PulseEntry>{{1700000000, "first"}, {1700000100, "second"}}));
  EXPECT_TRUE(loaded.mtime);
  EXPECT_TRUE(loaded.readable);

  write_back(file(), {});
  const LoadedAlarms empty = load_with_mtime(file());
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_TRUE(empty.mtime);
}

TEST_F(AlarmFile, AMissingFileIsEmptyWithoutATime) {
  const LoadedAlarms loaded = load_with_mtime(file());
  EXPECT_TRUE(loaded.entries.empty());
  EXPECT_FALSE(loaded.mtime);
  EXPECT_TRUE(loaded.readable);
}

TEST_F(AlarmFile, ReadingDropsElementsThatAreNoEntry) {
  // Kept: integer epochs that fit in 64 bits with a string message, extra keys allowed. Dropped:
  // 1.0 and 1e3, 2^63, an epoch given as text, a missing or non-string message, and a bare number.
  put(R"([{"epoch": 1.0, "message": "a"}, {"epoch": 5}, 7, {"epoch": -5, "message": "b", "x": 1},
          {"epoch": 9223372036854775807, "message": "max"}, {"epoch": 9223372036854775808, "message": "over"},
          {"epoch": 1e3, "message": "exp"}, {"epoch": "12", "message": "text"}, {"message": 3, "epoch": 4}])");
  const LoadedAlarms loaded = load_with_mtime(file());
  EXPECT_EQ(loaded.entries, (std::vector<PulseEntry>{{-5, "b"}, {9223372036854775807, "max"}}));
  EXPECT_TRUE(loaded.readable);
}

TEST_F(AlarmFile, TextThatIsNoArrayIsEmptyButNotReadable) {
  // An object, a cut-off array, an empty file or a leading non-UTF-8 byte gives no entries and
  // readable false, yet mtime is still set because the file exists.
  for (const char* content : {"{\"epoch\": 1, \"message\": \"a\"}", "[1, 2", "", "\xFF[]"}) {
    put(content);
    const LoadedAlarms loaded = load_with_mtime(file());
    EXPECT_TRUE(loaded.entries.empty()) << content;
    EXPECT_TRUE(loaded.mtime) << content;
    EXPECT_FALSE(loaded.readable) << content;
  }
}

TEST_F(AlarmFile, WriteBackCreatesNoDirectory) {
  // The parent folder is not created, so a missing one makes the write fail.
  EXPECT_FALSE(write_back_checked(dir.path() / "gone" / "alpha.json", {{2, "x"}}));
  EXPECT_FALSE(util::exists(dir.path() / "gone"));
}

TEST_F(AlarmFile, UpdateAddsRemovesAndReportsTheListItWrote) {
  auto added = update_alarm_file(file(), [](auto& e) { e.push_back({10, "a"}); });
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, (std::vector<PulseEntry>{{10, "a"}}));
  EXPECT_TRUE(util::exists(common::alarm_lock_path(file())));
  // Entries may repeat: after this update the list is {10,a}, {20,b}, {10,a}.
  ASSERT_TRUE(update_alarm_file(file(), [](auto& e) {
    e.push_back({20, "b"});
    e.push_back({10, "a"});
  }));
  auto removed =
      update_alarm_file(file(), [](auto& e) { remove_each(e, {{10, "a"}, {30, "absent"}}); });
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, (std::vector<PulseEntry>{{20, "b"}, {10, "a"}}));
  EXPECT_EQ(load_with_mtime(file()).entries, *removed);
}

TEST_F(AlarmFile, UpdateNeverOverwritesAFileItCannotRead) {
  put("[{\"epoch\": 1, \"message\": \"a\"},");
  auto r = update_alarm_file(file(), [](auto& e) { e.push_back({2, "b"}); });
  ASSERT_FALSE(r);
  // The update fails, and the broken text is left byte for byte instead of being replaced by the
  // changed list.
  EXPECT_NE(r.error().find("is not a JSON array of alarms"), std::string::npos) << r.error();
  EXPECT_EQ(text(), "[{\"epoch\": 1, \"message\": \"a\"},");
}

TEST_F(AlarmFile, UpdateGivesUpOnALockHeldTooLong) {
  // held keeps the lock until the test ends, so the update's 100 ms wait runs out and no file is
  // created.
  auto held = util::FileLock::acquire(common::alarm_lock_path(file()), 1s);
  ASSERT_TRUE(held);
  auto r = update_alarm_file(file(), [](auto& e) { e.push_back({2, "b"}); }, 100ms);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("stayed locked by another writer"), std::string::npos) << r.error();
  EXPECT_FALSE(util::exists(file()));
}

TEST_F(AlarmFile, ConcurrentUpdatesLoseNoEntry) {
  // 8 threads each add 20 entries and remove the odd-numbered ten again, so 80 must remain, each
  // even one exactly once. An update that lost another's write would break these counts.
  constexpr int kThreads = 8, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const PulseEntry e{t * 1000 + i, "t" + std::to_string(t)};
        EXPECT_TRUE(update_alarm_file(file(), [&](auto& list) { list.push_back(e); }));
        // Every other entry is taken out again, as a firing listener would.
        if (i % 2 == 1) {
          EXPECT_TRUE(update_alarm_file(file(), [&](auto& list) { remove_each(list, {e}); }));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto left = load_with_mtime(file()).entries;
  EXPECT_EQ(left.size(), static_cast<std::size_t>(kThreads * kEach / 2));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const auto n =
          std::count(left.begin(), left.end(), PulseEntry{t * 1000 + i, "t" + std::to_string(t)});
      EXPECT_EQ(n, i % 2 == 0 ? 1 : 0) << t << "/" << i;
    }
  }
}

}  // namespace
}  // namespace vurn::alarms
