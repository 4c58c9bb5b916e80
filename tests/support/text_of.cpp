/*
 * Reads a whole file into an optional string, and splits text at line feeds.
 */
#include "support/text_of.h"

#include "util/fs.h"

namespace vurn::test {

std::optional<std::string> text_of(const std::filesystem::path& p) {
  auto text = util::read_file(p);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  // "a\n\nb\n" gives {"a", "", "b"}. The loop stops when at reaches the size, so a final "\n" adds
  // no empty line, and a "\r" before a "\n" stays in the line.
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

}  // namespace vurn::test
