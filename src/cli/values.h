#pragma once
/// Checks and conversions of argument values, shared by the parser and the
/// conversion into typed records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/table.h"

namespace vurn::cli {

/// The largest value an argument of type `type` may hold (0 for non-numbers).
std::uint64_t max_value(ValueType type);

/// A decimal number of ASCII digits no larger than `max`; nothing otherwise
/// (no sign, no blanks, no other base).
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

/// Why `text` is no value of type `type`, e.g. "not a decimal number"; nothing
/// when it is one.
std::optional<std::string> value_problem(std::string_view text, ValueType type);

}  // namespace vurn::cli
