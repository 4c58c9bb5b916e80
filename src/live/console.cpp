#include "live/console.h"

#include <cstdio>

namespace vurn::live {
namespace {

void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void print_text(std::string_view text) { write(stdout, text); }

void print_line(std::string_view line) {
  write(stdout, line);
  write(stdout, "\n");
}

int fail_line(std::string_view line) {
  write(stderr, line);
  write(stderr, "\n");
  return 1;
}

}  // namespace vurn::live
