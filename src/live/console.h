#pragma once
/// How the live commands talk to their caller: result lines on standard
/// output, one error line on standard error, and the fault barrier around
/// deliveries that must not end a command.
#include <string_view>

namespace vurn::live {

/// Writes `text` as it is to standard output and flushes it.
void print_text(std::string_view text);
/// Writes `line` and a line break to standard output.
void print_line(std::string_view line);
/// Writes `line` and a line break to standard error and returns 1, the exit
/// code of a live command that did not do its work. Error texts that start
/// with a code ("NO_PERCH:", "COLLISION:") are written unchanged, so callers
/// can match the code at the start of the line.
int fail_line(std::string_view line);

/// Runs `f`, containing any exception it throws: a delivery behind it can
/// fail without ending the command that made it.
template <class F>
void fault_barrier(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace vurn::live
