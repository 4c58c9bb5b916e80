#pragma once
/// The most bytes a reader takes of each file it reads whole. A file over
/// its cap counts as damaged, as one that does not parse does: it is never
/// parsed, and the writers of the data home's files never write one. Each
/// cap is far above what the file holds in use.
#include <cstddef>

namespace vurn::common {

inline constexpr std::size_t KiB = 1024;
inline constexpr std::size_t MiB = 1024 * KiB;

/// A perch record `info.json`.
inline constexpr std::size_t PERCH_RECORD_CAP = 1 * MiB;
/// A Psyche's status record `status/<id>.json`.
inline constexpr std::size_t STATUS_RECORD_CAP = 1 * MiB;
/// The hand-off record `wrapper-state.json`.
inline constexpr std::size_t HANDOFF_RECORD_CAP = 1 * MiB;
/// The session cache `.session-cache`.
inline constexpr std::size_t SESSION_CACHE_CAP = 1 * MiB;
/// The one-number files: the commune cursor and the wrapper pid file.
inline constexpr std::size_t NUMBER_FILE_CAP = 4 * KiB;
/// An alarm file `pulses/<id>.json`, and so the body of one alarm.
inline constexpr std::size_t ALARM_FILE_CAP = 8 * MiB;
/// A document of the Psyche context store (`<id>.md`, `<id>-memformat.xml`).
inline constexpr std::size_t CONTEXT_DOCUMENT_CAP = 16 * MiB;
/// The user's `settings.json`.
inline constexpr std::size_t SETTINGS_CAP = 8 * MiB;
/// Claude Code's installed-plugins manifest.
inline constexpr std::size_t MANIFEST_CAP = 8 * MiB;
/// The session environment file `CLAUDE_ENV_FILE` names.
inline constexpr std::size_t ENV_FILE_CAP = 8 * MiB;
/// A repository's agent-id history `.claude/LIVE_AGENT_IDS.json`.
inline constexpr std::size_t AGENT_IDS_CAP = 8 * MiB;
/// A git configuration file read for the commit identity.
inline constexpr std::size_t GIT_CONFIG_CAP = 1 * MiB;
/// The standard input of `hook-idle`, whose input is a few hundred bytes.
inline constexpr std::size_t IDLE_HOOK_INPUT_CAP = 1 * MiB;

}  // namespace vurn::common
