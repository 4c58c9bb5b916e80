#pragma once
/// The shape a Claude Code session id must have before it goes into a
/// child's argument vector or a control message.
#include <string_view>

namespace vurn::live::wrapper {

/// True for exactly 36 bytes with "-" at positions 8, 13, 18 and 23 and an
/// ASCII hexadecimal digit (either case) everywhere else.
bool is_uuid_shape(std::string_view text);

}  // namespace vurn::live::wrapper
