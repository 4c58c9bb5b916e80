#pragma once
/// UTF-16 in the Windows API's wide strings (Windows builds only). Text is
/// encoded by `utf8_to_utf16` (util/utf8.h) on every platform; this header
/// carries its code units into `wchar_t` and decodes what the system returns.
#include <optional>
#include <string>
#include <string_view>

namespace vurn::util {

/// The same UTF-16 code units as a wide string, NULs included.
inline std::wstring wide_units(std::u16string_view s) { return std::wstring(s.begin(), s.end()); }
/// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view s);
/// UTF-16 to UTF-8, or nothing when `s` holds an unpaired surrogate.
std::optional<std::string> narrow_strict(std::wstring_view s);

}  // namespace vurn::util
