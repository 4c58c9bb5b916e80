#pragma once
/// The Psyche perch of a live Self is named after it: the Self id followed by
/// "-psyche". Its directory in the vurnery directory has that name.
#include <optional>
#include <string>
#include <string_view>

namespace vurn::common {

/// "<self_id>-psyche"
std::string psyche_id_of(std::string_view self_id);
/// The Self a Psyche perch id names: the id without its "-psyche"; nothing
/// when the id does not end so or is nothing more.
std::optional<std::string> self_id_of(std::string_view psyche_id);

}  // namespace vurn::common
