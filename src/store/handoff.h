#pragma once
/// What long-running processes need to notice a newer installed version of the
/// program and hand over to it: the lookup of the newer executable (the
/// hand-off environment names are in store/env_names.h).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/env_names.h"

namespace vurn::common {

/// The "installPath" of the first install record of "vorq@dornik" in the text
/// of Claude Code's installed-plugins manifest; none for any other shape.
std::optional<std::string> plugin_install_path(std::string_view manifest_json);

/// The executable of a newer installed version that should take over from the
/// running process, or none (also whenever that cannot be told). Only a file
/// this process could run counts, and never the one `VURN_HANDOFF_REFUSED`
/// names.
std::optional<std::filesystem::path> handoff_available();

}  // namespace vurn::common
