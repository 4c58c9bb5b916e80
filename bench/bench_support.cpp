/*
 * Helpers shared by the benchmarks: a per-process data home set through VORQ_HOME, a spool filled
 * in one transaction, child runs with piped standard input and output, and medians. run_with_input
 * spawns the program, writes all input, closes its end so the child sees end of file, drains its
 * output and reaps it. timed_run_us wraps that run in steady-clock timing.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "msg/spool.h"
#include "util/env.h"
#include "util/path.h"
#include "util/process.h"

namespace vurn::bench {

std::filesystem::path fresh_home(const std::string& prefix) {
  namespace fs = std::filesystem;
  // The pid suffix keeps benchmark processes with the same prefix apart; remove_all clears
  // whatever an earlier run with the same pid left behind.
  const fs::path dir = fs::temp_directory_path() / (prefix + std::to_string(util::current_pid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  util::set_env("VORQ_HOME", util::to_utf8(dir));
  return dir;
}

std::string vurn_under_test() {
  return util::env_nonempty("VURN_BENCH_VURN")
      .value_or(util::to_utf8(util::current_exe().parent_path() / "vurn"));
}

void fill_spool(const std::string& id, const std::filesystem::path& root, const std::string& from,
                int count, const std::function<SpoolRow(int)>& row) {
  auto db = common::open_spool(id, root).value();
  (void)db.exec("BEGIN");
  auto insert = db.prepare(
                      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, "
                      "deferred) VALUES (?1, ?2, ?3, 0, ?4, 0)")
                    .value();
  for (int i = 0; i < count; ++i) {
    const SpoolRow r = row(i);
    (void)insert.execute({from, r.body, r.created_at, r.delivered ? 1 : 0});
  }
  (void)db.exec("COMMIT");
}

std::string run_with_input(const std::vector<std::string>& argv, const std::string& input) {
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 copies onto descriptors 0
  // and 1 are not close-on-exec, so only those survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv's first entry must be a path to the program.
  if (::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // A hook's input is far below a pipe's capacity: one write never blocks.
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  std::string text;
  char buf[4096];
  // read returns 0 only once every write end is closed; the parent closed its copy of out[1]
  // above, so this loop ends when the child's side closes.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // Reaping comes after draining, so a child that fills the pipe is never left blocked; the exit
  // status is collected but not returned.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return text;
}

double timed_run_us(const std::vector<std::string>& argv, const std::string& input,
                    std::string* output) {
  const auto start = std::chrono::steady_clock::now();
  std::string text = run_with_input(argv, input);
  const auto end = std::chrono::steady_clock::now();
  if (output) *output = std::move(text);
  return std::chrono::duration<double, std::micro>(end - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // For {4, 1, 3, 2}: sorted 1, 2, 3, 4, n is 4, so the result is (2 + 3) / 2 = 2.5.
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double upper_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For {1, 2, 3, 4} this gives v[2] = 3; with an odd count it equals median.
  return v[v.size() / 2];
}

}  // namespace vurn::bench
