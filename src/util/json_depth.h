#pragma once
/// A nesting limit for JSON read from outside the process. The JSON parser
/// keeps one entry per open bracket and some of its operations recurse, so a
/// document nested thousands deep can exhaust memory or the stack; every
/// reader of outside JSON looks at the depth first and treats a document past
/// the limit as malformed.
#include <cstddef>
#include <string_view>

namespace vurn::util {

/// The deepest nesting of arrays and objects a reader of outside JSON accepts.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

/// True when no array or object in `text` opens more than `max_depth` levels
/// deep. Brackets inside strings do not count. Nothing else about the text is
/// checked: for any text a JSON parser never nests deeper than this counts,
/// so a text that passes cannot take a parser past `max_depth`.
bool json_depth_within(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

}  // namespace vurn::util
