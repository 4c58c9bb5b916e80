#include "hooks/hook_print.h"

#include <cstdio>

namespace vurn::hooks {

bool print_hook_text(std::string_view text) {
  if (text.empty()) return true;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return std::fflush(stdout) == 0 && written;
}

}  // namespace vurn::hooks
