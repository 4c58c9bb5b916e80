#pragma once
/// Starting helper programs from tests: run one to its end, optionally with
/// its standard output in a file.
#include <filesystem>
#include <string>
#include <vector>

namespace vurn::test {

namespace fs = std::filesystem;

/// Runs `exe` with `args`, waits for it and returns its exit status; -1 when
/// it could not be started. With `stdout_file` set, standard output goes there.
int run_child(const fs::path& exe, const std::vector<std::string>& args,
              const fs::path& stdout_file = {});

/// The first file named exactly `name` in a directory of PATH; empty when none.
fs::path find_on_path(const std::string& name);

}  // namespace vurn::test
