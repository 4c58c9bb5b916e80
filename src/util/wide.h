#pragma once
/// UTF-8 <-> UTF-16 conversion for the Windows API (Windows builds only).
#include <optional>
#include <string>
#include <string_view>

namespace vurn::util {

/// UTF-8 to UTF-16; ill-formed input is converted lossily.
std::wstring widen(std::string_view s);
/// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view s);
/// UTF-16 to UTF-8, or nothing when `s` holds an unpaired surrogate.
std::optional<std::string> narrow_strict(std::wstring_view s);

}  // namespace vurn::util
