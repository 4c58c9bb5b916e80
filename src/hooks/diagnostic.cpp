#include "hooks/diagnostic.h"

#include <cstdio>

#include "util/fs.h"

namespace vurn::hooks {

void write_diagnostic(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)util::write_stream(stderr, text);
}

}  // namespace vurn::hooks
