#pragma once
/// Standard output of the session hooks: what they print there becomes part
/// of the session's context.
#include <string_view>

namespace vurn::hooks {

/// Writes all of `text` to standard output and flushes it; false when the
/// write or the flush failed (a reader gone, a full disk). The empty text
/// writes nothing.
bool print_hook_text(std::string_view text);

}  // namespace vurn::hooks
