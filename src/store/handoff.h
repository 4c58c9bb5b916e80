#pragma once
/// What long-running processes need to notice a newer installed version of the
/// program and hand over to it: the names of the hand-off environment
/// variables and the lookup of the newer executable.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vurn::common {

/// Set to "1" by the Psyche wrapper on every inner poll it runs.
inline constexpr const char* UNDER_WRAPPER_ENV = "VURN_UNDER_WRAPPER";
/// Set to "1" by an outgoing wrapper on the successor it starts.
inline constexpr const char* WRAPPER_HANDOFF_ENV = "VORQ_WRAPPER_HANDOFF";
/// Set by the poll hand-off on the newer poll it starts.
inline constexpr const char* HANDOFF_CHILD_ENV = "VURN_HANDOFF_CHILD";
/// Reserved; no process of this system sets or reads it.
inline constexpr const char* TRAMPOLINE_GUARD_ENV = "VORQ_TRAMPOLINE_GUARD";
/// Set by the Psyche wrapper on an inner poll to the newer executable that
/// failed to take over from it, so that poll does not defer to it again.
inline constexpr const char* HANDOFF_REFUSED_ENV = "VURN_HANDOFF_REFUSED";

/// The "installPath" of the first install record of "vorq@dornik" in the text
/// of Claude Code's installed-plugins manifest; none for any other shape.
std::optional<std::string> plugin_install_path(std::string_view manifest_json);

/// The executable of a newer installed version that should take over from the
/// running process, or none (also whenever that cannot be told). Only a file
/// this process could run counts, and never the one `VURN_HANDOFF_REFUSED`
/// names.
std::optional<std::filesystem::path> handoff_available();

}  // namespace vurn::common
