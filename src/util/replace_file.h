#pragma once
/// Replacing a file whole: the new content is written to a fresh sibling that
/// is then renamed over the file, so a reader, or a write cut short (a full
/// disk, a killed process), finds the old content or the new and never a mix.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vurn::util {

/// Replaces the content of the existing file at `path` with `text`. A symbolic link at
/// `path` is followed: its final target is replaced and the link stays. The
/// target keeps its permission bits. On failure the file is as it was and no
/// sibling is left behind.
std::expected<void, std::error_code> replace_file_contents(const std::filesystem::path& path,
                                                           std::string_view text);

/// Puts a copy of `from`, with `from`'s permission bits, in place of `to`
/// (which need not exist) in the same way. `to` may be a running executable:
/// the running process keeps its old image (on Windows the old file is first
/// moved aside under a name beginning with `to`'s name and ".old-").
std::expected<void, std::error_code> replace_with_copy(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

/// True when both files can be read and hold the same bytes.
bool same_contents(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vurn::util
