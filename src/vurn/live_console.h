#pragma once
/// How the live commands report an error: as a value for the dispatch to
/// report.
#include <string_view>

#include "vurn/command_result.h"

namespace vurn::live {

/// The error of a live command that did not do its work: the dispatch writes
/// `line` on standard error. Error texts that start with a code
/// ("NO_PERCH:", "COLLISION:") stay unchanged, so callers can match the code
/// at the start of the line.
std::unexpected<Error> fail_line(std::string_view line, ErrorKind kind = ErrorKind::failed);

}  // namespace vurn::live
