#include "vurn/live_console.h"

#include "util/fs.h"

#include <cstdio>
#include <string>

namespace vurn::live {

void print_text(std::string_view text) { (void)util::write_stream(stdout, text); }

void print_line(std::string_view line) { (void)util::write_line(stdout, line); }

std::unexpected<Error> fail_line(std::string_view line, ErrorKind kind) {
  return fail(kind, std::string(line));
}

}  // namespace vurn::live
