/*
 * Implements the test helpers for starting children through util::Subprocess and for telling
 * whether a recorded pid still belongs to this test. Options start from child_options, which
 * shared_stream_options adjusts; start_child retries a failed start, started does not. The pid
 * checks read the process's environment, resolve its data home with data_home_of, and compare it
 * with this process's vorq_home by file identity.
 */
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <thread>

#include "store/vurnery.h"
#include "util/env.h"
#include "util/path.h"
#include "util/process_info.h"
#include "util/process_tree.h"
#include "util/same_file.h"

namespace vurn::test {

util::SubprocessOptions child_options(const fs::path& exe, const std::vector<std::string>& args) {
  util::SubprocessOptions o;
  o.program = exe;
  o.args = args;
  o.breakaway_from_job = false;
  return o;
}

util::SubprocessOptions shared_stream_options(const fs::path& exe,
                                              const std::vector<std::string>& args) {
  util::SubprocessOptions o = child_options(exe, args);
  o.in = o.out = o.err = util::Stdio::inherit;
  o.no_window = false;
  return o;
}

std::expected<util::Subprocess, std::string> start_child(const util::SubprocessOptions& options) {
  auto child = util::Subprocess::start(options);
  // Three starts at most: the first and two retries 200 ms apart; each failure but the last is
  // printed inside the loop, the last one after it.
  for (int attempt = 1; attempt < 3 && !child; ++attempt) {
    std::fprintf(stderr, "test child start failed: %s\n", child.error().c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    child = util::Subprocess::start(options);
  }
  if (!child) std::fprintf(stderr, "test child start failed: %s\n", child.error().c_str());
  return child;
}

util::Subprocess started(const util::SubprocessOptions& options) {
  auto child = util::Subprocess::start(options);
  if (!child) ADD_FAILURE() << "start failed: " << child.error();
  // On a failed start value() throws std::bad_expected_access, which is what ends the test after
  // ADD_FAILURE.
  return std::move(child.value());
}

int run_child(const fs::path& exe, const std::vector<std::string>& args) {
  auto child = start_child(shared_stream_options(exe, args));
  if (!child) return -1;
  // A wait that fails counts as -1, the same as a failed start.
  return child->wait().value_or(-1);
}

int wait_and_release(std::optional<util::Subprocess>& child) {
  if (!child) return -1;
  const int code = child->wait().value_or(-1);
  // Closes the process handle along with the pipes.
  child.reset();
  return code;
}

fs::path find_on_path(const std::string& name) {
  const auto path = util::env_utf8("PATH");
  if (!path) return {};
  // The list separator is ';' where paths use backslashes and ':' elsewhere.
  const char sep = fs::path::preferred_separator == '\\' ? ';' : ':';
  size_t start = 0;
  // The "<=" makes the piece after the last separator count: for "/a::/b" the pieces are "/a", an
  // empty one that is skipped, and "/b", after which start is 7 and the loop ends.
  while (start <= path->size()) {
    size_t end = path->find(sep, start);
    if (end == std::string::npos) end = path->size();
    if (end > start) {
      const fs::path candidate = util::u8path(path->substr(start, end - start)) / name;
      std::error_code ec;
      // The error_code overload makes an unreadable entry a miss instead of an exception.
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

namespace {

/// Whether `environment` names this test's data home.
bool names_this_home(std::span<const std::string> environment) {
  const auto theirs = common::data_home_of(environment);
  const auto ours = common::vorq_home();
  // Compared by file identity, so two spellings of the same folder match; a side with no home
  // gives false.
  return theirs && ours && util::is_same_file(*theirs, *ours);
}

}  // namespace

bool runs_in_this_home(std::uint32_t pid) {
  if (!util::is_process_alive(pid)) return false;
  const auto environment = util::process_environment(pid);
  // An environment that cannot be read gives false.
  return environment && names_this_home(*environment);
}

bool gone_from_this_home(std::uint32_t pid) {
  if (!util::is_process_alive(pid)) return true;
  const auto environment = util::process_environment(pid);
  // An environment that cannot be read also gives false, so a live pid with an unreadable
  // environment is neither in this home nor gone from it.
  return environment && !names_this_home(*environment);
}

bool end_if_in_this_home(std::uint32_t pid) {
  if (!runs_in_this_home(pid)) return false;
  // The kill's result is not checked; true means only that the pid ran in this home when checked.
  util::kill_process(pid);
  return true;
}

}  // namespace vurn::test
