/*
 * Lays rows out as aligned text. A first pass finds each column's widest cell, counting code
 * points, and a second pass pads every cell except a row's last to that width plus two blanks.
 */
#include "util/text_table.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace vurn::util {
namespace {

// One column per code point: continuation bytes are not counted.
std::size_t display_width(std::string_view text) {
  // Counts every byte that is not a continuation byte (10xxxxxx), so "é" (C3 A9) counts as 1.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

std::string render_text_table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width;
  for (const auto& row : rows) {
    if (row.size() > width.size()) width.resize(row.size(), 0);
    for (std::size_t c = 0; c < row.size(); ++c)
      width[c] = std::max(width[c], display_width(row[c]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line.append(width[c] - display_width(row[c]) + 2, ' ');
    }
    // Removes the padding that empty trailing cells leave. On an all-blank or empty line,
    // find_last_not_of gives npos, npos + 1 wraps to 0, and the whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace vurn::util
