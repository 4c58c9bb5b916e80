#pragma once
/// The quoted-string form of a text for diagnostics and listings: one line,
/// with every character that could hide or break it written as an escape.
#include <string>
#include <string_view>

namespace vurn::util {

/// `text` between double quotes. Inside, a backslash becomes `\\`, a double
/// quote `\"`, tab, carriage return, line feed and NUL `\t`, `\r`, `\n`, `\0`;
/// any other character that is not printable, or that is a combining mark,
/// becomes `\u{...}` with its code point in lower-case hexadecimal without
/// leading zeros. Everything else, non-ASCII letters and `'` included, stays.
/// Bytes that are not UTF-8 are taken as U+FFFD.
std::string quoted_text(std::string_view text);

}  // namespace vurn::util
