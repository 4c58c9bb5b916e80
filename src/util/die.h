#pragma once
/// Ending the process at once with a fixed message.
#include <string_view>
#include <system_error>

namespace vurn::util {

/// Writes `message` and a line break to standard error and ends the process
/// with exit status 1. No clean-up runs.
[[noreturn]] void die(std::string_view message);

/// Like `die`, with ": " and the operating system's error text appended.
[[noreturn]] void die(std::string_view message, const std::error_code& error);

}  // namespace vurn::util
