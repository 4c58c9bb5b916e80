#pragma once
/// Help and version texts rendered from the command table. The layout is the
/// same on every platform: no terminal width is consulted and nothing wraps.
#include <span>
#include <string>

#include "cli/table.h"

namespace vurn::cli {

/// The help of the last command of `path`, which runs from the root to it
/// (the names along it form the usage line). Ends with a line break.
std::string render_help(std::span<const CommandSpec* const> path);

/// "<name> <version>" and a line break.
std::string render_version(const CommandSpec& root);

}  // namespace vurn::cli
