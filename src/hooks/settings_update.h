#pragma once
/// The change the settings sync makes to the parsed `settings.json`. Kept
/// apart from `settings_sync.h` so that only code handling JSON includes
/// nlohmann's header.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vurn::hooks {

/// The settings to write so that "env" holds `VURN` = `vurn` and `LIVE` =
/// `live`, or none when they already do (or `current` is not an object).
/// Every other key keeps its value and place; a missing `VURN` or `LIVE` is
/// added at the end of "env", and a missing "env" at the end of the root.
std::optional<nlohmann::ordered_json> compute_settings_update(const nlohmann::ordered_json& current,
                                                              std::string_view vurn,
                                                              std::string_view live);

/// `text`, a settings file whose root is an object (parsed and checked for
/// depth already), with "env" holding `VURN` = `vurn` and `LIVE` = `live`,
/// every other byte as it was: only the two values change, a missing one is
/// added at the end of "env", an "env" that is no object is replaced, and a
/// missing "env" is added at the end of the root. Added text follows the
/// file's own layout (one line or indented lines). Where a key is given
/// twice, the last one (the one a reader keeps) is edited.
std::string edited_settings_text(std::string_view text, std::string_view vurn,
                                 std::string_view live);

}  // namespace vurn::hooks
