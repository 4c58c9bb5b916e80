#pragma once
/// Trimming of Unicode white space (the White_Space property) from UTF-8 text.
#include <string_view>

namespace vurn::util {

/// True for the code points with the Unicode White_Space property: tab to
/// carriage return, blank, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
/// U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);

/// `text` without white space at its start and end. Bytes that are not
/// well-formed UTF-8 count as text, never as white space.
std::string_view trim_white_space(std::string_view text);
/// `text` without white space at its end.
std::string_view trim_end_white_space(std::string_view text);

}  // namespace vurn::util
