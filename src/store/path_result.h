#pragma once
/// A path of the data home or of Claude Code's folders, or why it cannot be
/// had.
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace vurn::common {

/// Why a path cannot be had: one line for people, the fixed message of the
/// getter ("Failed to create vurnery directory") followed, when the system
/// gave a reason, by ": " and its text.
struct PathError {
  std::string message;
  /// The system's error; empty when a variable was missing.
  std::error_code error{};
};

/// A path, or why it cannot be had.
using PathResult = std::expected<std::filesystem::path, PathError>;

}  // namespace vurn::common
