/*
 * Turns an error line and its kind into the error value a live command returns to the dispatch.
 */
#include "vurn/live_console.h"

#include <string>

namespace vurn::live {

std::unexpected<Error> fail_line(std::string_view line, ErrorKind kind) {
  return fail(kind, std::string(line));
}

}  // namespace vurn::live
