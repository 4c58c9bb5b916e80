#pragma once
/// The hand-off record `wrapper-state.json`: what an outgoing Psyche wrapper
/// leaves for its successor so that it continues the same session.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <system_error>

namespace vurn::common {

struct WrapperHandoffState {
  std::string session_uuid;                  ///< the Psyche's Claude Code session id
  std::uint32_t gen = 0;                     ///< wrapper generation counter
  std::int64_t last_fresh_launch_epoch = 0;  ///< UNIX seconds of the last fresh launch

  bool operator==(const WrapperHandoffState&) const = default;
};

/// Diagnostic form naming the type and its three fields.
std::string to_string(const WrapperHandoffState& state);
std::ostream& operator<<(std::ostream& os, const WrapperHandoffState& state);

/// Replaces the record at `path` whole (`util::atomic_write_string`). The
/// directory must exist; nothing is left besides the record.
[[nodiscard]] std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                                const WrapperHandoffState& state);

/// Reads the record once: a file that was read is removed, whether or not it
/// held a valid record, and so is a damaged one (a link, no regular file,
/// over its cap). A file that cannot be read as UTF-8 text stays.
std::optional<WrapperHandoffState> load_and_delete(const std::filesystem::path& path);

}  // namespace vurn::common
