#pragma once
/// ASCII case folding: only "A" to "Z" change; every other byte, those of
/// UTF-8 sequences included, stays as it is, whatever the locale.
#include <string>
#include <string_view>

namespace vurn::util {

/// `c` in lower case when it is an ASCII capital letter, else `c`.
[[nodiscard]] constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `text` with every ASCII capital letter in lower case.
[[nodiscard]] std::string ascii_lower(std::string_view text);

/// True when `a` and `b` are the same text once ASCII letters are folded.
[[nodiscard]] bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace vurn::util
