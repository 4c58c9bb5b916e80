#pragma once
/// Diagnostic lines of the session hooks on standard error.
#include <string>
#include <string_view>

namespace vurn::hooks {

/// `text` as one line: line breaks (an operating system's error text may end
/// in one) become blanks, and trailing blanks go.
std::string one_line(std::string_view text);

/// Writes `line` and a line feed on standard error and flushes it.
void write_diagnostic(std::string_view line);

}  // namespace vurn::hooks
