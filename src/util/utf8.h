#pragma once
/// UTF-8 checks and lossy conversion; nothing here knows about vurn.
#include <string>
#include <string_view>

namespace vurn::util {

/// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool valid_utf8(std::string_view s);

/// `s` with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace vurn::util
