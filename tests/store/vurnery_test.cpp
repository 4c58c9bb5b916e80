#include "store/vurnery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "store/agent_ids.h"
#include "store/commune_cursor.h"
#include "support/child_process.h"
#include "support/start_gate.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"

namespace vurn::common {
namespace {

using test::TempHomeTest;

TEST_F(TempHomeTest, VorqHomeIsTakenVerbatimAndCreated) {
  const fs::path x = home() / "not" / "there";
  env.set("VORQ_HOME", util::to_utf8(x));
  EXPECT_EQ(vorq_home().value(), x);
  EXPECT_TRUE(fs::is_directory(x));
}

TEST_F(TempHomeTest, DirectoryGettersCreateTheirDirectories) {
  EXPECT_EQ(vurnery_dir().value(), home() / "vurnery");
  EXPECT_EQ(bin_dir().value(), home() / "bin");
  EXPECT_EQ(status_dir().value(), home() / "status");
  EXPECT_EQ(pulse_dir().value(), home() / "pulses");
  EXPECT_EQ(psyche_dir().value(), home() / "psyches" / "tracked");
  for (const char* d : {"vurnery", "bin", "status", "pulses", "psyches/tracked"}) {
    EXPECT_TRUE(fs::is_directory(home() / util::u8path(d))) << d;
  }
}

TEST_F(TempHomeTest, PerchPathsCreateNothingBelowVurnery) {
  EXPECT_EQ(info_file("alpha").value(), home() / "vurnery" / "alpha" / "info.json");
  EXPECT_EQ(ready_file("alpha").value(), home() / "vurnery" / "alpha" / "ready");
  const fs::path cursor = last_commune_epoch_path("alpha").value();
  EXPECT_EQ(cursor.filename(), ".last-commune-epoch");
  EXPECT_EQ(cursor.parent_path(), perch_dir("alpha").value());
  EXPECT_FALSE(fs::exists(perch_dir("alpha").value()));
  EXPECT_EQ(echo_input_path(1713600000).value(),
            psyche_dir().value() / "echo-input-1713600000.jsonl");
  EXPECT_EQ(more_done_file("alpha-psyche").value(),
            home() / "vurnery" / "alpha-psyche" / ".more-done");
  EXPECT_FALSE(fs::exists(perch_dir("alpha-psyche").value()));
}

TEST_F(TempHomeTest, PulseFileIsNamedAfterTheSelfAndOnlyItsDirectoryIsCreated) {
  EXPECT_EQ(pulse_file("alpha").value(), home() / "pulses" / "alpha.json");
  EXPECT_TRUE(fs::is_directory(home() / "pulses"));
  EXPECT_FALSE(fs::exists(pulse_file("alpha").value()));
}

TEST_F(TempHomeTest, EmptyVorqHomeFallsBackToThePlatformDefault) {
  env.set("VORQ_HOME", "");
  env.set("LOCALAPPDATA", util::to_utf8(home()));
  env.set("XDG_DATA_HOME", util::to_utf8(home()));
  EXPECT_EQ(vorq_home().value(), home() / "vorq");
  EXPECT_TRUE(fs::is_directory(home() / "vorq"));
}

// A data home that cannot be made is an error value with the fixed message
// and the system's reason; every path below it carries the same error, and
// nothing ends the process.
TEST_F(TempHomeTest, AHomeThatCannotBeMadeIsAnErrorValue) {
  ASSERT_TRUE(util::write_file(home() / "file", "x"));
  const std::string long_name(300, 'x');  // past every file system's limit on one name
  struct Case {
    const char* what;
    fs::path vorq_home;
    const char* message;  // the start of the error text
  } cases[] = {
      {"below a file", home() / "file" / "home", "Failed to create VORQ_HOME directory: "},
      {"a name over 255 bytes", home() / long_name, "Failed to create VORQ_HOME directory: "},
      {"a file as the home", home() / "file", "Failed to create vurnery directory: "},
  };
  for (const Case& c : cases) {
    env.set("VORQ_HOME", util::to_utf8(c.vorq_home));
    const auto dir = vurnery_dir();
    ASSERT_FALSE(dir) << c.what;
    EXPECT_TRUE(dir.error().message.starts_with(c.message)) << c.what << ": " << dir.error().message;
    EXPECT_GT(dir.error().message.size(), std::string_view(c.message).size()) << c.what;
    EXPECT_TRUE(dir.error().error) << c.what;
    EXPECT_EQ(perch_dir("alpha").error().message, dir.error().message) << c.what;
    EXPECT_EQ(info_file("alpha").error().message, dir.error().message) << c.what;
    EXPECT_FALSE(existing_vurnery_dir()) << c.what;
    // The cursor writer swallows it like every other error.
    write_last_commune_epoch("alpha", 1);
  }
}

// Every entry of a directory by name.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(util::to_utf8(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(TempHomeTest, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  const fs::path dir = home() / "d";
  fs::create_directories(dir);
  const fs::path cursor = dir / "cursor";
  ASSERT_TRUE(util::atomic_write_string(cursor, "123"));
  ASSERT_TRUE(util::atomic_write_string(cursor, "456"));
  EXPECT_EQ(util::read_file(cursor).value(), "456");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"cursor"});
  EXPECT_FALSE(util::atomic_write_string(home() / "missing-dir" / "cursor", "1"));

  // A rename that cannot happen (a directory where the file belongs) fails
  // and takes its temporary file with it.
  fs::create_directories(dir / "taken" / "x");
  EXPECT_FALSE(util::atomic_write_string(dir / "taken", "1"));
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"cursor", "taken"}));
}

// Starts `count` copies of the atomic_writer helper with the arguments that
// `args` gives for each, lets them all begin at once, and returns their
// exit codes. `during` runs while they work.
std::vector<int> run_writers(const fs::path& home, int count,
                             const std::function<std::vector<std::string>(int)>& args,
                             const std::function<void(const std::atomic<bool>&)>& during) {
  const fs::path go = home / "go";
  std::vector<int> status(count, -1);
  std::atomic<int> running{count};
  std::vector<std::thread> writers;
  for (int w = 0; w < count; ++w) {
    writers.emplace_back([&, w] {
      std::vector<std::string> a = args(w);
      a.push_back(util::to_utf8(go));
      status[w] = test::run_child(test::bin_path("atomic_writer"), a);
      --running;
    });
  }
  // A writer that ended before the start has failed: stop waiting for it.
  const bool ready = test::open_gate(go, static_cast<std::size_t>(count), std::chrono::seconds(60),
                                     [&] { return running != count; });
  EXPECT_TRUE(ready || running != count) << "the writers did not all start";
  std::atomic<bool> done{false};
  std::thread watcher([&] { during(done); });
  for (auto& t : writers) t.join();
  done = true;
  watcher.join();
  return status;
}

// A text of the helper: "<tag> <round> <size>\n" and <size> copies of its
// letter. Returns the tag and round of a whole text, nothing for any other.
std::optional<std::pair<int, int>> whole_text(const std::string& text) {
  const size_t lf = text.find('\n');
  if (lf == std::string::npos) return std::nullopt;
  int tag = -1, round = -1;
  size_t size = 0;
  if (std::sscanf(text.substr(0, lf).c_str(), "%d %d %zu", &tag, &round, &size) != 3) {
    return std::nullopt;
  }
  const char letter = static_cast<char>('a' + (tag * 3 + round) % 26);
  if (text.size() != lf + 1 + size ||
      text.find_first_not_of(letter, lf + 1) != std::string::npos) {
    return std::nullopt;
  }
  return std::pair{tag, round};
}

// Two processes replace one file at the same time, over and over, while a
// reader watches it: every read is one writer's whole text, each writer's
// texts appear in its own order, and the last completed text stands alone.
TEST_F(TempHomeTest, AtomicWriteConcurrentWritersNeverMixTheirTexts) {
  constexpr int kRounds = 1500;
  const fs::path dir = home() / "target";
  fs::create_directories(dir);
  const fs::path file = dir / "cursor";
  int reads = 0, torn = 0;
  std::map<int, int> last_seen;
  bool order_kept = true;
  const auto status = run_writers(
      home(), 2,
      [&](int w) {
        return std::vector<std::string>{"text", util::to_utf8(file), std::to_string(w),
                                        std::to_string(kRounds)};
      },
      [&](const std::atomic<bool>& done) {
        while (!done) {
          const auto text = util::read_file(file);
          if (!text) continue;  // before the first rename
          ++reads;
          const auto which = whole_text(*text);
          if (!which) {
            ++torn;
            continue;
          }
          auto [it, fresh] = last_seen.try_emplace(which->first, which->second);
          if (!fresh) {
            order_kept = order_kept && which->second >= it->second;
            it->second = which->second;
          }
        }
      });
  EXPECT_EQ(status, (std::vector<int>{0, 0}));
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_TRUE(order_kept);
  const auto last = whole_text(util::read_file(file).value_or(""));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->second, kRounds - 1);
  EXPECT_EQ(entries(dir), std::vector<std::string>{"cursor"});
}

// Two processes record activity in one agent-id history at the same time:
// the history always parses and never loses the id it held before, and the
// writers leave no temporary files.
TEST_F(TempHomeTest, AtomicWriteConcurrentHistoryBumpsKeepTheHistoryWhole) {
  constexpr int kRounds = 300;
  const fs::path dir = home() / "repo" / ".claude";
  const fs::path history = dir / "LIVE_AGENT_IDS.json";
  bump_at(history, "keep", BumpKind::Start);
  int reads = 0, broken = 0;
  const auto status = run_writers(
      home(), 2,
      [&](int w) {
        return std::vector<std::string>{"bump", util::to_utf8(history), "agent-" + std::to_string(w),
                                        std::to_string(kRounds)};
      },
      [&](const std::atomic<bool>& done) {
        while (!done) {
          const auto text = util::read_file(history);
          if (!text) continue;
          ++reads;
          const auto json = nlohmann::json::parse(*text, nullptr, false);
          if (json.is_discarded() || !json.contains("ids") || text->find("\"keep\"") == std::string::npos) {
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
  EXPECT_EQ(entries(dir), std::vector<std::string>{"LIVE_AGENT_IDS.json"});
}

TEST(PerchIdComponent, RefusesWhatIsNotOneComponent) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "C:x", "../x"}) {
    EXPECT_FALSE(is_perch_id_component(bad)) << bad;
  }
  for (const char* good : {"alpha", "alpha-psyche", "a.b", "x_1"}) {
    EXPECT_TRUE(is_perch_id_component(good)) << good;
  }
}

}  // namespace
}  // namespace vurn::common
