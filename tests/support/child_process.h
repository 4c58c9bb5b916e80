#pragma once
/// Starting helper programs side by side from several threads, for tests of
/// concurrent processes. The child shares the caller's standard streams; no
/// pipes are made, so concurrent starts cannot hold each other's output open
/// (run_process, which captures output, is for one child at a time).
#include <filesystem>
#include <string>
#include <vector>

namespace vurn::test {

namespace fs = std::filesystem;

/// Runs `exe` with `args`, waits for it and returns its exit status; -1 when
/// it could not be started.
int run_child(const fs::path& exe, const std::vector<std::string>& args);

/// The first file named exactly `name` in a directory of PATH; empty when none.
fs::path find_on_path(const std::string& name);

}  // namespace vurn::test
