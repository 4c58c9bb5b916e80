/*
 * Maps a Self id to its Psyche perch id by appending "-psyche", and back by stripping it; the bare
 * suffix alone maps to no Self.
 */
#include "store/psyche_id.h"

namespace vurn::common {
namespace {

constexpr std::string_view kPsycheSuffix = "-psyche";

}  // namespace

std::string psyche_id_of(std::string_view self_id) {
  std::string id(self_id);
  id += kPsycheSuffix;
  return id;
}

std::optional<std::string> self_id_of(std::string_view psyche_id) {
  if (!psyche_id.ends_with(kPsycheSuffix) || psyche_id.size() == kPsycheSuffix.size())
    return std::nullopt;
  return std::string(psyche_id.substr(0, psyche_id.size() - kPsycheSuffix.size()));
}

}  // namespace vurn::common
