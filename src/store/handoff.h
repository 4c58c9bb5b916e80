#pragma once
/// What long-running processes need to notice a newer installed version of the
/// program and hand over to it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vurn::common {

/// Set to "1" by the Psyche wrapper on every inner poll it runs.
inline constexpr const char* UNDER_WRAPPER_ENV = "VURN_UNDER_WRAPPER";
/// Set to "1" by an outgoing wrapper on the successor it starts.
inline constexpr const char* WRAPPER_HANDOFF_ENV = "VORQ_WRAPPER_HANDOFF";
/// Set by the poll hand-off on the newer poll it starts.
inline constexpr const char* HANDOFF_CHILD_ENV = "VURN_HANDOFF_CHILD";
/// Reserved; no process of this system sets or reads it.
inline constexpr const char* TRAMPOLINE_GUARD_ENV = "VORQ_TRAMPOLINE_GUARD";

/// The "installPath" of the first install record of "vorq@dornik" in the text
/// of Claude Code's installed-plugins manifest; none for any other shape.
std::optional<std::string> plugin_install_path(std::string_view manifest_json);

/// Whether both paths name the same file: equal paths always do (existing or
/// not); otherwise both must resolve to the same canonical path.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

/// True when `installed` and `running` are both version texts (dotted
/// numbers, optionally with a pre-release after "-" and build data after "+")
/// and `installed` ranks above `running`.
bool newer_version(std::string_view installed, std::string_view running);

/// The executable of a newer installed version that should take over from the
/// running process, or none (also whenever that cannot be told).
std::optional<std::filesystem::path> handoff_available();

/// Runs `exe` with `args` and the caller's standard streams, its environment
/// the caller's own with each override set on top, and waits for it. Returns
/// the child's exit code (as the capture spawn reads it), or an error text
/// when it could not be started.
std::expected<std::int32_t, std::string> spawn_and_wait_inherit_stdio(
    const std::filesystem::path& exe, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& overrides);

}  // namespace vurn::common
