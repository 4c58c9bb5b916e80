#pragma once
/// Whole-file reads and writes with error values instead of exceptions.
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vurn::util {

/// The whole content of the file at `p`, as bytes.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& p);

/// The rest of `stream` read to its end, as bytes (standard input: `stdin`).
std::expected<std::string, std::error_code> read_all(std::FILE* stream);

/// Creates or truncates the file at `p` and writes `data` to it.
std::expected<void, std::error_code> write_file(const std::filesystem::path& p,
                                                std::string_view data);

/// Renames the file `from` onto `to`, replacing a file already there in one
/// step, so a reader of `to` sees the old or the new file whole. On Windows a
/// target that another process holds open is tried again for about a second.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& from,
                                                  const std::filesystem::path& to);

/// Replaces the file at `path` with `text`: writes a sibling named after it
/// with this process's id, a counter and ".tmp" ("cursor.4242.0.tmp"), then
/// renames that over `path`, so concurrent writers never share a temporary
/// file. The temporary file is removed on failure.
std::expected<void, std::error_code> atomic_write_string(const std::filesystem::path& path,
                                                         std::string_view text);

/// Replaces the content of the existing file at `path` with `text`: the text
/// goes to a fresh sibling, flushed to disk, that `replace_file` then moves
/// over the file, so a reader or a write cut short finds the old content or
/// the new, never a mix. A symbolic link at `path` is followed: its final
/// target is replaced and the link stays. The target keeps its permission
/// bits. On failure the file is as it was and no sibling is left behind.
std::expected<void, std::error_code> replace_file_contents(const std::filesystem::path& path,
                                                           std::string_view text);

/// Puts a copy of `from`, with `from`'s permission bits, in place of `to`
/// (which need not exist) in the same way. `to` may be a running executable:
/// the running process keeps its old image (where the system refuses to
/// replace a running file, the old one is first moved aside under a name
/// beginning with `to`'s name and ".old-").
std::expected<void, std::error_code> replace_with_copy(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

/// True when both files can be read and hold the same bytes.
bool same_contents(const std::filesystem::path& a, const std::filesystem::path& b);

/// Appends `data` to the file at `p`, creating it when missing.
std::expected<void, std::error_code> append_file(const std::filesystem::path& p,
                                                 std::string_view data);

/// Writes `text` to `stream` (standard output or error) and flushes it; false
/// when either step fails.
bool write_stream(std::FILE* stream, std::string_view text);
/// `write_stream` of `text` and a line feed, in one write.
bool write_line(std::FILE* stream, std::string_view text);

/// Creates an empty file at `p` when none exists (an existing one is kept).
std::expected<void, std::error_code> touch_file(const std::filesystem::path& p);

/// fopen for a path on every platform (wide names on Windows).
std::FILE* fopen_path(const std::filesystem::path& p, const char* mode);

/// True when something exists at `p`; errors count as absent.
bool exists(const std::filesystem::path& p);

}  // namespace vurn::util
