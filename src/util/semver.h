#pragma once
/// Ranking version texts (dotted numbers, a pre-release after "-", build
/// data after "+") the way semantic versioning ranks them.
#include <string_view>

namespace vurn::util {

/// True when `installed` and `running` are both version texts (dotted
/// numbers, optionally with a pre-release after "-" and build data after "+")
/// and `installed` ranks above `running`.
bool newer_version(std::string_view installed, std::string_view running);

}  // namespace vurn::util
