/*
 * Checks argument values against their ValueType. parse_decimal builds the number digit by digit
 * and stops before any step that would pass the limit given by max_value. value_problem tries that
 * parse first and, only when it fails, tells apart text with a non-digit from digits that are too
 * large.
 */
#include "cli/values.h"

#include <limits>

#include "util/utf8.h"

namespace vurn::cli {

std::uint64_t max_value(ValueType type) {
  switch (type) {
    case ValueType::U64: return std::numeric_limits<std::uint64_t>::max();
    case ValueType::U32: return std::numeric_limits<std::uint32_t>::max();
    case ValueType::Text:
    case ValueType::FilePath: break;
  }
  return 0;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test runs before the multiply, so n never overflows: with max 4294967295, n 429496729
    // and digit 6, (4294967295 - 6) / 10 is 429496728, below n, so "4294967296" fails.
    if (n > (max - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> value_problem(std::string_view text, ValueType type) {
  switch (type) {
    case ValueType::Text:
      if (!util::valid_utf8(text)) return "not valid UTF-8";
      return std::nullopt;
    case ValueType::FilePath: return std::nullopt;
    case ValueType::U64:
    case ValueType::U32: {
      const std::uint64_t max = max_value(type);
      if (parse_decimal(text, max)) return std::nullopt;
      if (!all_digits(text)) return "not a decimal number";
      return "out of range (0 to " + std::to_string(max) + ")";
    }
  }
  return std::nullopt;
}

}  // namespace vurn::cli
