#pragma once
/// The coding agent a Psyche session runs on, and the check that it can be
/// started at all, which a live start makes before it reports success.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vurn::live {

/// The coding agent a Psyche starts with ("claude", looked up on the program
/// search path), and the launcher that takes over after a recovery.
inline constexpr std::string_view CODING_AGENT = "claude";
inline constexpr std::string_view RECOVERY_AGENT = "tazu";

/// How long `<agent> --version` may take.
inline constexpr std::chrono::seconds AGENT_CHECK_LIMIT{30};

/// Starts `agent --version` the way the wrapper starts its turns and waits
/// for it: nothing when it started and exited 0 within `limit`; else why
/// not, as one line ("`claude` cannot be started (...)").
[[nodiscard]] std::expected<void, std::string> check_coding_agent(
    const std::filesystem::path& agent, std::chrono::milliseconds limit = AGENT_CHECK_LIMIT);

}  // namespace vurn::live
