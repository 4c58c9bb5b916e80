#pragma once
/// An error text made fit for one line of output.
#include <string>
#include <string_view>

namespace vurn::util {

/// `text` as one line: line breaks (an operating system's error text may end
/// in one) become blanks, and trailing blanks go.
std::string one_line(std::string_view text);

}  // namespace vurn::util
