#pragma once
/// Where Windows finds a program started by name: the one rule every child
/// start of the Windows build goes through (util/create_process), so a
/// program named "git", "claude" or "tazu" is run from the search path and
/// never from the current directory. Built on every platform, so it can be
/// tested anywhere.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace vurn::util {

/// True for a program named without a folder: no "\\", "/" or drive colon.
bool is_bare_program_name(std::string_view name);

/// The first file that Windows' search path names for the bare program
/// `name`: each absolute folder of `search_path` (";"-separated, quotes
/// around a folder dropped) in order, and in each the name itself when it
/// has an extension, then the name with each extension of `extensions`
/// (PATHEXT, ";"-separated; ".COM;.EXE;.BAT;.CMD" when empty) in order. Only
/// a program file (".exe" or ".com", in any case) counts: a batch file would
/// run through cmd.exe, which reads its arguments by rules of its own. A
/// relative folder in the list (".", or one without a drive) is passed over,
/// since it would name the current directory. `is_file` tells whether a
/// candidate exists as a file.
std::optional<std::filesystem::path> find_on_search_path(
    std::string_view name, std::string_view search_path, std::string_view extensions,
    const std::function<bool(const std::filesystem::path&)>& is_file);

}  // namespace vurn::util
