#pragma once
/// The project's history of live agent ids, `.claude/LIVE_AGENT_IDS.json`
/// below the current directory: which ids exist, when each was last active,
/// and which one was last started or revived.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vurn::common {

struct AgentEntry {
  std::string id;
  std::string last_active;  ///< UTC "%Y-%m-%dT%H:%M:%SZ"

  bool operator==(const AgentEntry&) const = default;
};

struct AgentIds {
  std::uint32_t version = 2;    ///< 1 for a file that names none; always written as 2
  std::vector<AgentEntry> ids;  ///< file order; new ids are appended
  std::string last_used;        ///< last started or revived id; empty for none
};

/// Why activity is recorded. Start and Revive also make the id `last_used`.
enum class BumpKind { Start, Revive, ReAttach, Commune, EchoCommune };

/// The history at `path`; never fails. A missing or unreadable file is an
/// empty history; malformed JSON also prints one line on standard error.
AgentIds read_from(const std::filesystem::path& path);

/// Writes the version-2 form through `atomic_write_string`, creating
/// the parent directories first.
[[nodiscard]] std::expected<void, std::error_code> write_to(const std::filesystem::path& path,
                                                            const AgentIds& history);

/// Records activity of `id`; a failed write is dropped silently. A history
/// that exists but stays unreadable for a second (on Windows, one that
/// another process is replacing) is left unchanged: the bump is dropped.
void bump_at(const std::filesystem::path& path, std::string_view id, BumpKind kind);

/// ".claude/LIVE_AGENT_IDS.json", relative to the current directory.
std::filesystem::path agent_ids_path();
void bump(std::string_view id, BumpKind kind);
AgentIds read();

/// Now in UTC as "%Y-%m-%dT%H:%M:%SZ".
std::string current_iso_utc();
/// The file's modification time in that form; 1970-01-01T00:00:00Z when unknown.
std::string file_mtime_iso(const std::filesystem::path& path);
/// UNIX seconds of an RFC 3339 date-time; 0 for a text that does not parse.
std::int64_t iso_to_epoch(std::string_view text);

}  // namespace vurn::common
