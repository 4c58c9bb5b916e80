#pragma once
/// The body of a new alarm: from the message words, a message file or
/// standard input, and the check for a body the MSYS shell of Git for
/// Windows has rewritten into a Windows path.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vurn::alarms {

/// Reads all of standard input (or what a test hands in instead).
using InputReader = std::function<std::expected<std::string, std::error_code>()>;

/// All of this process's standard input, as bytes.
[[nodiscard]] std::expected<std::string, std::error_code> read_all_stdin();

/// The body, by precedence: the words joined by blanks when that is not all
/// white space (taken unchanged; the file and standard input are then not
/// touched); else the message file read whole; else standard input. From the
/// file and standard input, trailing line feeds and carriage returns are
/// cut. Errors are the "NEW-ALARM-INVALID: ..." lines (unreadable or
/// non-UTF-8 file or input, an empty file, no body at all).
[[nodiscard]] std::expected<std::string, std::string> resolve_body(
    const std::vector<std::string>& words, const std::optional<std::string>& message_file,
    const InputReader& read_input = read_all_stdin);

/// True when the body (leading white space skipped) looks like a path that
/// MSYS path conversion produced: "X:/Program Files/Git/...", a drive-rooted
/// path holding "kwt-", "/vorq:" or "/claude" in any case, or one of the
/// roots "/usr/", "/mingw64/", "/mingw32/", "/c/", "/d/".
bool is_msys_mangled(std::string_view body);

}  // namespace vurn::alarms
