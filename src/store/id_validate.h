#pragma once
/// The checks for ids that become file names or command-line words: agent
/// ids (a strict alphabet) and perch ids (one file name below `vurnery`).
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vurn::common {

/// The longest agent id, in bytes.
inline constexpr std::size_t MAX_AGENT_ID_BYTES = 64;

/// The longest perch id, in bytes: one file name on both platforms. Linux
/// file systems take names of up to 255 bytes and NTFS of up to 255 UTF-16
/// units, and UTF-8 never spends fewer bytes on a text than UTF-16 spends
/// units, so 255 bytes always fit. Derived perches of the longest agent id
/// (`-psyche`, `-touch`, `-w<n>`) stay far below it.
inline constexpr std::size_t MAX_PERCH_ID_BYTES = 255;

/// A rejected agent id.
struct InvalidAgentId {
  std::string id;
  /// "invalid agent_id '<id>': must match [A-Za-z0-9_-]{1,64}"
  std::string display() const;
};

/// Succeeds for 1 to 64 bytes of ASCII letters, digits, "-" and "_".
[[nodiscard]] std::expected<void, InvalidAgentId> validate_agent_id(std::string_view id);

/// A rejected perch id and why.
struct InvalidPerchId {
  std::string id;
  std::string reason;
  /// "invalid perch id '<id>': <reason>", the id written so that the text
  /// stays one printable line (see `printable_id`); an id too long to be
  /// one is shown by its first 64 bytes and "...".
  std::string display() const;
};

/// The one rule for a perch id, which names one directory below `vurnery`
/// and is not an agent id (no alphabet, no 64-byte cap): only what cannot be
/// that directory is refused. 1 to 255 bytes (`MAX_PERCH_ID_BYTES`), valid
/// UTF-8, no control character (C0 or DEL), no "/", "\" or ":", and not
/// beginning with "." (so never ".", "..", ".registry" or ".session-cache",
/// the data home's own names). Where Windows names files, also no "." or
/// blank at the end and no reserved device name.
[[nodiscard]] std::expected<void, InvalidPerchId> validate_perch_id(std::string_view id);

/// `validate_perch_id` as a yes or no.
bool is_perch_id_component(std::string_view id);

/// The refusals of a file name that Windows adds: a "." or blank at the end
/// (Windows drops them, so "a." and "a " name "a") and the device names CON,
/// PRN, AUX, NUL, COM1-9 and LPT1-9 (also with ¹, ² or ³) in any case, with
/// or without an extension. Nothing when the name passes.
std::optional<std::string> windows_name_fault(std::string_view name);

/// True where file names follow Windows' rules (the Windows build).
bool windows_file_names();

/// True when two perch ids name one perch directory: equal bytes, or on
/// Windows equal ignoring case the way its file systems do ("A" and "a").
bool same_perch_id(std::string_view a, std::string_view b);

/// True where `same_perch_id` ignores case (the Windows build).
bool perch_ids_ignore_case();

/// `text` in single quotes with control characters as "\n", "\r", "\t" or
/// "\xHH" and bytes that are not UTF-8 as "\xHH": always one printable line.
std::string printable_id(std::string_view text);

}  // namespace vurn::common
