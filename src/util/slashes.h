#pragma once
/// A path written with forward slashes only.
#include <filesystem>
#include <string>

namespace vurn::util {

/// The path as UTF-8 text with every "\" turned into "/".
std::string to_forward_slashes(const std::filesystem::path& path);

}  // namespace vurn::util
