#pragma once
/// The texts a test reads back: a whole file, and a text cut into lines.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vurn::test {

/// The whole text of the file at `p`; none when it cannot be read.
std::optional<std::string> text_of(const std::filesystem::path& p);

/// The lines of `text` without their "\n"; a last line without one counts,
/// an empty text has none.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace vurn::test
