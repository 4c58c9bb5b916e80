#pragma once
/// The perch record `info.json`: its type, its compact JSON form and the
/// strict reading rules every reader shares.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace vurn::common {

/// The role of a perch. The JSON form is the lower-case name, matched exactly.
enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

/// "listener", "capsule", ... as stored in the record.
std::string_view perch_state_json(PerchState state);
/// The state named exactly by `text`; nothing for any other text ("Live", "idle").
std::optional<PerchState> perch_state_from_json(std::string_view text);
/// "Listener", "Capsule", ... for diagnostics.
std::string_view perch_state_display(PerchState state);

/// The listener's process id, or a text such as "BUSY" while no listener
/// holds the perch.
struct PidValue {
  std::variant<std::uint32_t, std::string> value;

  static PidValue number(std::uint32_t pid) { return PidValue{pid}; }
  static PidValue text(std::string text) { return PidValue{std::move(text)}; }
  /// The process id when this is a number.
  std::optional<std::uint32_t> as_number() const;
  /// The text when this is a text, else null.
  const std::string* as_text() const;
  bool operator==(const PidValue&) const = default;
};

/// One perch record. Fields in file order.
struct InfoJson {
  std::string vurn_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state = PerchState::Listener;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;

  /// A new record stamped with the local time now, with a numeric pid and
  /// no `parent_id` or `agent_id`. Writes nothing.
  static InfoJson make(std::string_view vurn_id, std::string_view mode, std::uint32_t pid,
                       std::string_view session_id, PerchState state,
                       std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd);

  bool operator==(const InfoJson&) const = default;
};

/// The compact file form: keys in field order, absent optionals left out,
/// no blank or line break outside strings, no trailing line break.
std::string serialize_info(const InfoJson& info);

/// Parses a record. Fails (nothing) on malformed JSON, a key given twice, a
/// missing or mistyped required key, a mistyped optional, a pid outside
/// 0..4294967295 that is not a string, or an unknown state name. Unknown keys
/// are ignored; JSON null reads as an absent optional.
std::optional<InfoJson> parse_info(std::string_view text);

/// Reads and parses `info.json` in a perch directory; nothing when the file
/// is missing, unreadable, damaged (a link, no regular file, over its cap),
/// not UTF-8 or does not parse. A record that does not parse is read up to
/// five times over 30 ms, since a writer may be halfway.
std::optional<InfoJson> read_info(const std::filesystem::path& perch_dir);

/// Writes the record in compact form to `info.json` in the perch directory,
/// replacing its content in place (a link there is replaced, never
/// followed). A record over the reader's cap is not written.
[[nodiscard]] std::expected<void, std::error_code> write_info(
    const std::filesystem::path& perch_dir, const InfoJson& info);

/// The numeric pid of the record in a perch directory; nothing when there is
/// no readable record or its pid is a text.
std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch_dir);

/// The `parent_pid` of the record in a perch directory, when it has one.
std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch_dir);

}  // namespace vurn::common
