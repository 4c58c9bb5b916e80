/*
 * Builds the shared Error values for common faults, turning validation and path failures into a
 * kind and one display line.
 */
#include "store/error.h"

namespace vurn {

std::expected<void, Error> check_perch_id(std::string_view id) {
  const auto checked = common::validate_perch_id(id);
  // A valid id yields an empty success; only a failure carries the validator's text.
  if (checked) return {};
  return fail(ErrorKind::bad_perch_id, checked.error().display());
}

Error bad_agent_id(const common::InvalidAgentId& invalid) {
  return {ErrorKind::bad_agent_id, invalid.display()};
}

Error perch_not_found(std::string_view id) {
  return {ErrorKind::not_found, "no perch named '" + std::string(id) + "'"};
}

Error no_own_perch() { return {ErrorKind::no_own_perch, "no perch belongs to this session"}; }

Error data_home_unusable(const common::PathError& error) {
  return {ErrorKind::data_home, error.message};
}

}  // namespace vurn
