/*
 * Accepts agent ids of 1 to 64 bytes made only of ASCII letters, digits, '-' and '_', and gives a
 * rejected id a message that quotes it as given.
 */
#include "common/id_validate.h"

namespace vurn::common {

std::string InvalidAgentId::display() const {
  return "invalid agent_id '" + id + "': must match [A-Za-z0-9_-]{1,64}";
}

std::expected<void, InvalidAgentId> validate_agent_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return std::unexpected(InvalidAgentId{std::string(id)});
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return std::unexpected(InvalidAgentId{std::string(id)});
  }
  return {};
}

}  // namespace vurn::common
