/*
 * Sends one diagnostic line to standard error and ignores whether the write failed.
 */
#include "hooks/diagnostic.h"

#include <cstdio>

#include "util/fs.h"

namespace vurn::hooks {

void write_diagnostic(std::string_view line) { (void)util::write_line(stderr, line); }

}  // namespace vurn::hooks
