#pragma once
/// Whole-file reads and writes with error values instead of exceptions.
///
/// Files are opened without blocking and must be regular files: a FIFO, a
/// device or a folder where a file should be is refused at once
/// (`FileFault::not_regular`), never waited on. A symbolic link (a reparse
/// point on Windows) at the file's own name is not followed unless the caller
/// says `Links::follow`: a read refuses it (`FileFault::link`), a write
/// removes the link and makes a file of its own in its place, so the link's
/// target is never read or changed. A read takes at most a cap of bytes; a
/// bigger file is refused whole (`FileFault::over_cap`).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace vurn::util {

/// What a file operation does with a symbolic link at the file's own name.
enum class Links {
  no_follow,  ///< a read refuses it; a write replaces the link, never its target
  follow,     ///< it is followed to its final target
};

/// Why a file that exists was refused.
enum class FileFault {
  link = 1,     ///< a symbolic link where `Links::no_follow` asks for a file
  not_regular,  ///< a FIFO, a device, a socket or a folder
  over_cap,     ///< more bytes than the reader takes
};
const std::error_category& file_fault_category();
std::error_code make_error_code(FileFault fault);

/// True for the error of a file that exists but was refused: the file is
/// damaged, as one whose content does not parse is.
bool is_file_fault(const std::error_code& ec);

/// The cap of a read whose caller names none (the program's own readers all
/// name the cap that fits their file).
inline constexpr std::size_t DEFAULT_READ_CAP = std::size_t{1} << 30;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
/// A C stream closed when its owner goes away.
using File = std::unique_ptr<std::FILE, FileCloser>;

/// The regular file at `p`, opened for reading without blocking.
[[nodiscard]] std::expected<File, std::error_code> open_for_reading(const std::filesystem::path& p,
                                                                    Links links = Links::no_follow);

enum class WriteMode { truncate, append };
/// The file at `p`, created when missing and opened for writing without
/// blocking: emptied first (`truncate`) or written at its end (`append`).
/// Only a regular file is truncated.
[[nodiscard]] std::expected<File, std::error_code> open_for_writing(const std::filesystem::path& p,
                                                                    WriteMode mode,
                                                                    Links links = Links::no_follow);

/// The whole content of the file at `p`, as bytes; a file of more than `cap`
/// bytes is `FileFault::over_cap` and none of it is kept.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(
    const std::filesystem::path& p, std::size_t cap = DEFAULT_READ_CAP,
    Links links = Links::no_follow);

/// The rest of `stream` read to its end, as bytes (standard input: `stdin`).
/// More than `cap` bytes is `FileFault::over_cap`; reading stops there.
[[nodiscard]] std::expected<std::string, std::error_code> read_all(std::FILE* stream,
                                                                   std::size_t cap = SIZE_MAX);

/// Creates or truncates the file at `p` and writes `data` to it.
[[nodiscard]] std::expected<void, std::error_code> write_file(const std::filesystem::path& p,
                                                              std::string_view data,
                                                              Links links = Links::no_follow);

/// Renames the file `from` onto `to`, replacing a file already there in one
/// step, so a reader of `to` sees the old or the new file whole. On Windows a
/// target that another process holds open is tried again for about a second.
[[nodiscard]] std::expected<void, std::error_code> replace_file(const std::filesystem::path& from,
                                                                const std::filesystem::path& to);

/// Replaces the file at `path` with `text`: writes a sibling named after it
/// with this process's id, a counter and ".tmp" ("cursor.4242.0.tmp"), then
/// renames that over `path`, so concurrent writers never share a temporary
/// file. The temporary file is removed on failure. A link at `path` is
/// replaced by the file, never followed.
[[nodiscard]] std::expected<void, std::error_code> atomic_write_string(
    const std::filesystem::path& path, std::string_view text);

/// Replaces the content of the existing regular file at `path` with `text`,
/// keeping the file a user made: a symbolic link at `path` is followed (its
/// final target changes and the link stays) and the target keeps its
/// permission bits. A file that may not be written (no write permission bit,
/// a read-only attribute) is refused and left as it is. The text goes to a
/// fresh sibling, flushed to disk, that `replace_file` moves over the file,
/// so a reader or a write cut short finds the old content or the new; where
/// the folder takes no new file, the file is written in place instead. On
/// failure no sibling is left behind.
[[nodiscard]] std::expected<void, std::error_code> replace_file_contents(
    const std::filesystem::path& path, std::string_view text);

/// Puts a copy of `from`, with `from`'s permission bits, in place of `to`
/// (which need not exist) in the same way. `to` may be a running executable:
/// the running process keeps its old image (where the system refuses to
/// replace a running file, the old one is first moved aside under a name
/// beginning with `to`'s name and ".old-").
[[nodiscard]] std::expected<void, std::error_code> replace_with_copy(
    const std::filesystem::path& from, const std::filesystem::path& to);

/// True when both are regular files that can be read and hold the same bytes.
bool same_contents(const std::filesystem::path& a, const std::filesystem::path& b);

/// Appends `data` to the file at `p`, creating it when missing.
[[nodiscard]] std::expected<void, std::error_code> append_file(const std::filesystem::path& p,
                                                               std::string_view data,
                                                               Links links = Links::no_follow);

/// Appends whole `lines` (text ending in a line feed) to the file at `p`,
/// creating it when missing; a last line the file leaves open is ended first,
/// so the lines never run on from it.
[[nodiscard]] std::expected<void, std::error_code> append_lines(const std::filesystem::path& p,
                                                                std::string_view lines,
                                                                Links links = Links::no_follow);

/// Writes `text` to `stream` (standard output or error) and flushes it; false
/// when either step fails. A signal that interrupts the write fails it only
/// before any of the text went out; after that the write goes on to the end.
[[nodiscard]] bool write_stream(std::FILE* stream, std::string_view text);
/// `write_stream` of `text` and a line feed, in one write.
[[nodiscard]] bool write_line(std::FILE* stream, std::string_view text);

/// Creates an empty file at `p` when none exists (an existing one is kept).
[[nodiscard]] std::expected<void, std::error_code> touch_file(const std::filesystem::path& p);

/// fopen for a path on every platform (wide names on Windows). It follows
/// links and may block on a FIFO: for files of the program's own, whose
/// kind it knows.
std::FILE* fopen_path(const std::filesystem::path& p, const char* mode);

/// True when something exists at `p`; errors count as absent.
bool exists(const std::filesystem::path& p);

}  // namespace vurn::util

template <>
struct std::is_error_code_enum<vurn::util::FileFault> : std::true_type {};
