#pragma once
/// The check for agent ids that become file names or command-line words.
#include <expected>
#include <string>
#include <string_view>

namespace vurn::common {

/// A rejected agent id.
struct InvalidAgentId {
  std::string id;
  /// "invalid agent_id '<id>': must match [A-Za-z0-9_-]{1,64}"
  std::string display() const;
};

/// Succeeds for 1 to 64 bytes of ASCII letters, digits, "-" and "_".
std::expected<void, InvalidAgentId> validate_agent_id(std::string_view id);

}  // namespace vurn::common
