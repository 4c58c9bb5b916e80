#pragma once
/// What a new Windows process is handed as text: its command line, quoted so
/// the Microsoft C runtime gives every argument back unchanged, and its
/// environment block. Built on every platform, so both can be tested anywhere.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/env.h"

namespace vurn::util {

/// The Windows command line of a child: the quoted executable, then each
/// argument quoted so the Microsoft C runtime (and CommandLineToArgvW) parse
/// it back unchanged. UTF-16, ending in one NUL.
std::u16string build_command_line(const std::filesystem::path& exe,
                                  const std::vector<std::string>& args);

/// A UTF-16 environment block: name=value NUL per pair in list order, then one
/// more NUL. None for an empty list (the child inherits).
std::optional<std::u16string> build_env_block(const EnvList& env);

}  // namespace vurn::util
