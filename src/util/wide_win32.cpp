/*
 * Converts wide strings to UTF-8 with two calls to WideCharToMultiByte: one to size the output and
 * one to fill it. The flags decide whether an unpaired surrogate is replaced or fails the
 * conversion.
 */
#include <windows.h>

#include "util/wide.h"

namespace vurn::util {

static std::optional<std::string> convert(std::wstring_view s, DWORD flags) {
  if (s.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, flags, s.data(), static_cast<int>(s.size()), nullptr, 0,
                              nullptr, nullptr);
  // Zero signals failure, which includes an unpaired surrogate under WC_ERR_INVALID_CHARS.
  if (n == 0) return std::nullopt;
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, flags, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string narrow(std::wstring_view s) { return convert(s, 0).value_or(std::string()); }

std::optional<std::string> narrow_strict(std::wstring_view s) {
  return convert(s, WC_ERR_INVALID_CHARS);
}

}  // namespace vurn::util
