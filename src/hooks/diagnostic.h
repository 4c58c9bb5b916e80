#pragma once
/// Diagnostic lines of the session hooks on standard error.
#include <string>
#include <string_view>

namespace vurn::hooks {

/// Writes `line` and a line feed on standard error and flushes it.
void write_diagnostic(std::string_view line);

}  // namespace vurn::hooks
