#pragma once
/// What a command's handler ends with. Handlers and everything below them
/// never end the process: an error travels back as a value, and the dispatch
/// alone writes it as one line on standard error and picks the exit status.
#include <expected>
#include <string>

#include "store/vurnery.h"

namespace vurn {

/// An error for the dispatch to report.
struct CommandError {
  /// One line for people, without the line break.
  std::string message;
  int exit_code = 1;
};

/// The exit status of a handler that ran to its end, or its error.
using CommandResult = std::expected<int, CommandError>;

/// A data-home path that cannot be had: its fixed message, exit status 1.
inline std::unexpected<CommandError> path_failure(const common::PathError& error) {
  return std::unexpected(CommandError{error.message, 1});
}

}  // namespace vurn
