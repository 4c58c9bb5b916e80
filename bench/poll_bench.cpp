// End-to-end figures of a running stream `poll`:
//
//  - SendLatency: the time from starting a `vurn send` process to its line
//    arriving on the poll's standard output, next to the floor measured in
//    the same run and interleaved with it: starting `frame_writer`, a static
//    program that only connects to the same listener and writes one frame.
//    Counters: send_us, floor_us (medians) and ratio; and, for scale,
//    start_us: the median time to start `vurn --version` and reap it, the
//    price of starting the vurn executable at all.
//  - DrainBacklog: a poll that starts with 10 000 rows in its spool, from
//    its start to its last line, next to a bare SQLite loop that selects,
//    prints and marks the same rows in one transaction.
//  - PeakMemory: the poll's peak resident set (VmHWM) after it has relayed
//    10,000 messages. Counters: relayed, vmhwm_kib.
//  - AlarmLatency: how long after its due second an alarm's line arrives on
//    the stream of a live Self's poll (the alarm was put in the file a second
//    or more before), next to the floor of the same round: how late a thread
//    of this process that sleeps until the same second wakes. Counters:
//    alarm_ms, floor_ms (medians) and ratio.
//
// Linux only. The poll runs with a throwaway data home for the whole run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "alarms/alarm_file.h"
#include "bench_support.h"
#include "msg/delivery.h"
#include "msg/registry.h"
#include "msg/spool.h"
#include "store/vurnery.h"
#include "util/clock.h"
#include "util/env.h"
#include "util/path.h"
#include "util/process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vurn;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 200;
constexpr int kRelayed = 10000;
constexpr int kAlarms = 10;

fs::path bin(const char* name) { return util::current_exe().parent_path() / name; }

pid_t spawn(const std::vector<std::string>& words, const char* stdin_file, int stdout_fd) {
  std::vector<std::string> w = words;
  std::vector<char*> argv;
  for (auto& s : w) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_file, O_RDONLY, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// The stream poll of a perch ("bench" unless told otherwise) and its output.
struct StreamPoll {
  std::string id = "bench";
  pid_t pid = -1;
  std::FILE* out = nullptr;
  std::string port;

  /// Starts the poll; `registered` waits until its listener is in the registry.
  bool start(const std::vector<std::string>& extra = {}, bool registered = true) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<std::string> words{bin("vurn").string(), "poll", id};
    words.insert(words.end(), extra.begin(), extra.end());
    pid = spawn(words, "/dev/null", fds[1]);
    close(fds[1]);
    if (pid < 0) return false;
    out = fdopen(fds[0], "r");
    if (!registered) return true;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      if (common::lookup_pid(id, common::vurnery_dir().value()) ==
          static_cast<std::uint32_t>(pid)) {
        const auto address = common::lookup_address(id, common::vurnery_dir().value());
        port = address->substr(address->rfind(':') + 1);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::string line() {
    char buf[65536];
    if (std::fgets(buf, sizeof buf, out) == nullptr) return {};
    return buf;
  }
  long vmhwm_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string row; std::getline(status, row);) {
      if (row.starts_with("VmHWM:")) return std::stol(row.substr(6));
    }
    return -1;
  }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      reap(pid);
    }
    if (out != nullptr) std::fclose(out);
  }
};

util::sqlite::Connection sql_open(const fs::path& file) {
  return util::sqlite::Connection::open(file, util::sqlite::open_readwrite).value();
}

StreamPoll* g_poll = nullptr;
fs::path g_home;

void SendLatency(benchmark::State& state) {
  const fs::path body_file = g_home / "body.txt";
  std::ofstream(body_file) << "ping";
  const std::string vurn = bin("vurn").string();
  const std::string writer = bin("frame_writer").string();
  std::vector<double> send_us, floor_us, start_us;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      const auto s0 = Clock::now();
      reap(spawn({vurn, "--version"}, "/dev/null", -1));
      start_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s0).count());
      for (const bool floor : {false, true}) {
        const auto t0 = Clock::now();
        const pid_t child = floor ? spawn({writer, g_poll->port, "floor", "ping"}, "/dev/null", -1)
                                  : spawn({vurn, "send", "bench", "sender"}, body_file.c_str(), -1);
        const std::string line = g_poll->line();
        const auto t1 = Clock::now();
        if (reap(child) != 0 || line.find("ping") == std::string::npos) {
          state.SkipWithError("a delivery failed");
          return;
        }
        (floor ? floor_us : send_us)
            .push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    }
  }
  state.counters["send_us"] = bench::upper_median(send_us);
  state.counters["floor_us"] = bench::upper_median(floor_us);
  state.counters["ratio"] = bench::upper_median(send_us) / bench::upper_median(floor_us);
  state.counters["start_us"] = bench::upper_median(start_us);
}
BENCHMARK(SendLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

void PeakMemory(benchmark::State& state) {
  for (auto _ : state) {
    std::thread sender([] {
      for (int i = 0; i < kRelayed; ++i)
        deliver_body("bench", "mem", "message " + std::to_string(i));
    });
    int relayed = 0;
    while (relayed < kRelayed && !g_poll->line().empty()) ++relayed;
    sender.join();
    state.counters["relayed"] = relayed;
  }
  state.counters["vmhwm_kib"] = static_cast<double>(g_poll->vmhwm_kib());
}
BENCHMARK(PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void AlarmLatency(benchmark::State& state) {
  StreamPoll self;
  self.id = "self";
  if (!self.start({"--live"})) {
    state.SkipWithError("the live Self's poll did not start");
    return;
  }
  const fs::path file = common::pulse_file("self").value();
  fs::create_directories(file.parent_path());
  std::vector<double> alarm_ms, floor_ms;
  for (auto _ : state) {
    for (int i = 0; i < kAlarms; ++i) {
      const std::int64_t due = util::now_secs() + 2;
      const std::string message = "alarm " + std::to_string(i);
      if (!alarms::update_alarm_file(file, [&](auto& e) { e.push_back({due, message}); })) {
        state.SkipWithError("the alarm file could not be written");
        break;
      }
      const auto due_at = std::chrono::system_clock::time_point(std::chrono::seconds(due));
      std::this_thread::sleep_until(due_at);
      const auto woke = std::chrono::system_clock::now();
      const std::string line = self.line();
      const auto shown = std::chrono::system_clock::now();
      if (line.find(message) == std::string::npos) {
        state.SkipWithError("the alarm's line did not come");
        break;
      }
      floor_ms.push_back(std::chrono::duration<double, std::milli>(woke - due_at).count());
      alarm_ms.push_back(std::chrono::duration<double, std::milli>(shown - due_at).count());
    }
  }
  self.stop();
  if (alarm_ms.empty()) return;
  state.counters["alarm_ms"] = bench::upper_median(alarm_ms);
  state.counters["floor_ms"] = bench::upper_median(floor_ms);
  state.counters["ratio"] = bench::upper_median(alarm_ms) / bench::upper_median(floor_ms);
}
BENCHMARK(AlarmLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- a backlog ----

constexpr int kBacklog = 10000;
constexpr int kBacklogRounds = 3;

std::string backlog_body(int i) { return "spooled message number " + std::to_string(i); }

// The floor of a drain: one connection and one transaction that select the
// waiting rows, print each as its line and mark it, in bare SQLite calls.
std::size_t bare_drain(const std::string& file, std::FILE* sink) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* mark = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC",
                     -1, &select, nullptr);
  sqlite3_prepare_v2(db, "UPDATE messages SET delivered = 1 WHERE id = ?1", -1, &mark, nullptr);
  std::size_t printed = 0;
  while (sqlite3_step(select) == SQLITE_ROW) {
    std::fprintf(sink, "<EVENT type=\"msg\" from=\"%s\">%s</EVENT>\n",
                 reinterpret_cast<const char*>(sqlite3_column_text(select, 1)),
                 reinterpret_cast<const char*>(sqlite3_column_text(select, 2)));
    std::fflush(sink);
    sqlite3_reset(mark);
    sqlite3_bind_int64(mark, 1, sqlite3_column_int64(select, 0));
    if (sqlite3_step(mark) == SQLITE_DONE) ++printed;
  }
  sqlite3_finalize(select);
  sqlite3_finalize(mark);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return printed;
}

// 10 000 rows wait in a perch's spool when its stream poll starts: the time
// from the poll's start to its last line, next to the bare loop over a copy
// of the same spool. Counters: poll_ms, floor_ms (medians) and ratio.
void DrainBacklog(benchmark::State& state) {
  const fs::path root = common::vurnery_dir().value();
  bench::fill_spool("backlog", root, "sender", kBacklog,
                    [](int i) { return bench::SpoolRow{backlog_body(i), util::now_secs()}; });
  const fs::path spool = common::perch_dir("backlog").value() / "spool.db";
  const fs::path copy = g_home / "bare-spool.db";
  std::FILE* sink = std::fopen("/dev/null", "w");
  std::vector<double> poll_ms, floor_ms;
  for (auto _ : state) {
    for (int round = 0; round < kBacklogRounds; ++round) {
      // The copy is of the database file alone: its log goes in first.
      (void)sql_open(spool).exec("PRAGMA wal_checkpoint(TRUNCATE)");
      fs::copy_file(spool, copy, fs::copy_options::overwrite_existing);
      const auto f0 = Clock::now();
      const std::size_t printed = bare_drain(util::to_utf8(copy), sink);
      floor_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - f0).count());
      if (printed != kBacklog) state.SkipWithError("the bare loop missed rows");

      StreamPoll poll;
      poll.id = "backlog";
      const auto t0 = Clock::now();
      if (!poll.start({}, false)) {
        state.SkipWithError("the backlog's poll did not start");
        return;
      }
      int lines = 0;
      while (lines < kBacklog && !poll.line().empty()) ++lines;
      poll_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      poll.stop();
      if (lines != kBacklog) state.SkipWithError("the poll showed fewer lines");
      // Every row waits again for the next round.
      auto db = sql_open(spool);
      (void)db.execute("UPDATE messages SET delivered = 0");
    }
  }
  std::fclose(sink);
  state.counters["poll_ms"] = bench::median(poll_ms);
  state.counters["floor_ms"] = bench::median(floor_ms);
  state.counters["ratio"] = bench::median(poll_ms) / bench::median(floor_ms);
}
BENCHMARK(DrainBacklog)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_home = fs::temp_directory_path() / ("vurn-poll-bench-" + std::to_string(util::current_pid()));
  fs::create_directories(g_home);
  util::set_env("VORQ_HOME", util::to_utf8(g_home));
  StreamPoll poll;
  if (!poll.start()) {
    std::fprintf(stderr, "poll_bench: the stream poll did not start\n");
    return 1;
  }
  g_poll = &poll;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  poll.stop();
  std::error_code ec;
  fs::remove_all(g_home, ec);
  return 0;
}
