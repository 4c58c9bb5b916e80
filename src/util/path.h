#pragma once
/// Paths built from and turned into UTF-8 text on every platform.
#include <filesystem>
#include <string>
#include <string_view>

namespace vurn::util {

namespace fs = std::filesystem;

/// A path from UTF-8 text (on Windows the native form is UTF-16).
fs::path u8path(std::string_view utf8);

/// The path as UTF-8 text; parts that are not valid Unicode become U+FFFD.
std::string to_utf8(const fs::path& p);

}  // namespace vurn::util
