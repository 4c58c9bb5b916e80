#pragma once
/// What a command's handler ends with. Handlers and everything below them
/// never end the process and never write an error: it travels back as an
/// `Error` value, and the dispatch alone writes it as one line on standard
/// error and picks the exit status from its kind.
#include <expected>

#include "store/error.h"

namespace vurn {

/// The exit status of a handler that ran to its end, or its error.
using CommandResult = std::expected<int, Error>;

/// A data-home path that cannot be had: its fixed message.
inline std::unexpected<Error> path_failure(const common::PathError& error) {
  return std::unexpected(data_home_unusable(error));
}

}  // namespace vurn
