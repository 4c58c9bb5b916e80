#pragma once
/// Starting helper programs from tests, all through util::Subprocess: the
/// options every test child shares, and children run to completion side by
/// side from several threads. A child run here shares the caller's standard
/// streams; no pipes are made, so concurrent starts cannot hold each other's
/// output open (run_process, which captures output, is for one child at a
/// time).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/subprocess.h"

namespace vurn::test {

namespace fs = std::filesystem;

/// `exe` with `args`, the caller's environment and working folder, no input
/// (the null device) and both outputs on pipes. On Windows the child stays
/// in the test's own job and gets no console window.
util::SubprocessOptions child_options(const fs::path& exe, const std::vector<std::string>& args);

/// Like `child_options`, but the child shares the caller's three standard
/// streams and, on Windows, its console.
util::SubprocessOptions shared_stream_options(const fs::path& exe,
                                              const std::vector<std::string>& args);

/// Starts a test child. Under Wine a start now and then fails on a busy
/// machine and succeeds when tried again; a test is about what the child
/// does, so a failed start is tried a few times before it counts, and each
/// failure is reported on stderr.
std::expected<util::Subprocess, std::string> start_child(const util::SubprocessOptions& options);

/// Starts `options` once, with no second try: for tests of the start
/// itself. A failed start fails the test (and throws, ending it).
util::Subprocess started(const util::SubprocessOptions& options);

/// Runs `exe` with `args`, waits for it and returns its exit status (128 + N
/// for a death by signal N); -1 when it could not be started.
int run_child(const fs::path& exe, const std::vector<std::string>& args);

/// Waits for `child` to end and lets go of it, so its id names no process
/// any more; its exit status, or -1 when there is no child (or no status).
int wait_and_release(std::optional<util::Subprocess>& child);

/// Whether process `pid` runs with this test's data home (its VORQ_HOME
/// names the test's). A recorded pid whose process has ended may already
/// name another test's process: Windows hands numbers out again at once, and
/// the Wine shards share one process table.
bool runs_in_this_home(std::uint32_t pid);

/// Ends process `pid` only while `runs_in_this_home`, and says whether it did.
bool end_if_in_this_home(std::uint32_t pid);

/// Whether process `pid` has ended: it is not running, or its number now
/// names a process of another data home. One whose environment cannot be read
/// just now still counts as running.
bool gone_from_this_home(std::uint32_t pid);

/// The first file named exactly `name` in a directory of PATH; empty when none.
fs::path find_on_path(const std::string& name);

}  // namespace vurn::test
