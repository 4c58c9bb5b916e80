#pragma once
/// Columns of text aligned with blanks, for the listings people read.
#include <string>
#include <vector>

namespace vurn::util {

/// One line per row (the first row is usually the header), each cell padded
/// to its column's widest cell and two blanks before the next column. Widths
/// count code points. No line ends in a blank; every line ends in "\n".
std::string render_text_table(const std::vector<std::vector<std::string>>& rows);

}  // namespace vurn::util
