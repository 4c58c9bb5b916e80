#pragma once
/// Parses the command line and runs the handler of the chosen command.
#include <string>
#include <vector>

namespace vurn {

/// Runs one invocation of the program; returns the process exit status.
int run(const std::vector<std::string>& args);

}  // namespace vurn
