#pragma once
/// How the live commands talk to their caller: result lines on standard
/// output, errors as values for the dispatch to report, and the fault
/// barrier around deliveries that must not end a command.
#include <string_view>

#include "vurn/command_result.h"

namespace vurn::live {

/// Writes `text` as it is to standard output and flushes it.
void print_text(std::string_view text);
/// Writes `line` and a line break to standard output.
void print_line(std::string_view line);
/// The error of a live command that did not do its work: the dispatch writes
/// `line` on standard error and exits with `exit_code`. Error texts that
/// start with a code ("NO_PERCH:", "COLLISION:") stay unchanged, so callers
/// can match the code at the start of the line.
std::unexpected<CommandError> fail_line(std::string_view line, int exit_code = 1);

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
