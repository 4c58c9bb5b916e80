#include "hooks/diagnostic.h"

#include <cstdio>

namespace vurn::hooks {

void write_diagnostic(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vurn::hooks
