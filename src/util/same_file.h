#pragma once
/// Whether two paths name one file.
#include <filesystem>

namespace vurn::util {

/// Whether both paths name the same file: equal paths always do (existing or
/// not); otherwise both must resolve to the same canonical path.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vurn::util
