/*
 * Prints hook text to standard output; empty text counts as success.
 */
#include "hooks/hook_print.h"

#include <cstdio>

#include "util/fs.h"

namespace vurn::hooks {

bool print_hook_text(std::string_view text) {
  if (text.empty()) return true;
  return util::write_stream(stdout, text);
}

}  // namespace vurn::hooks
