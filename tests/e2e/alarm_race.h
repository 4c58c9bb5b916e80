#pragma once
// The `new-alarm` runs that race whatever fires a Self's alarms: several
// processes at once, each adding, round after round, one alarm due at once
// (fired and written back while the others add) and one due in an hour.
#include <algorithm>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "alarms/alarm_file.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace vurn::test {

class NewAlarmRace {
 public:
  NewAlarmRace(int processes, int rounds) : processes_(processes), rounds_(rounds) {}

  /// Every "<process>-<round>", in the order of `run`'s statuses. The alarms
  /// of a tag are "due-<tag>" and "keep-<tag>".
  std::vector<std::string> tags() const {
    std::vector<std::string> out;
    for (int p = 0; p < processes_; ++p) {
      for (int r = 0; r < rounds_; ++r) out.push_back(std::to_string(p) + "-" + std::to_string(r));
    }
    return out;
  }

  /// Runs every `new-alarm` for `self` and returns each run's exit status:
  /// a tag's due run, then its keep run.
  std::vector<int> run(const std::string& self) const {
    std::vector<int> status(static_cast<std::size_t>(processes_ * rounds_ * 2), -2);
    std::vector<std::thread> threads;
    for (int p = 0; p < processes_; ++p) {
      threads.emplace_back([&, p] {
        for (int r = 0; r < rounds_; ++r) {
          const std::string tag = std::to_string(p) + "-" + std::to_string(r);
          const int at = (p * rounds_ + r) * 2;
          status[at] = run_child(bin_path("vurn"), {"new-alarm", self, "+0m", "due-" + tag});
          status[at + 1] = run_child(bin_path("vurn"), {"new-alarm", self, "+60m", "keep-" + tag});
        }
      });
    }
    for (auto& t : threads) t.join();
    return status;
  }

 private:
  int processes_;
  int rounds_;
};

/// How many of `entries` carry `message`.
inline std::size_t count_message(const std::vector<alarms::PulseEntry>& entries,
                                 const std::string& message) {
  return static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(),
                    [&](const alarms::PulseEntry& e) { return e.message == message; }));
}

}  // namespace vurn::test
