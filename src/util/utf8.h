#pragma once
/// UTF-8 checks and lossy conversion; nothing here knows about vurn.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vurn::util {

/// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool valid_utf8(std::string_view s);

/// The length of the well-formed sequence that starts at `s[i]` (1 for
/// ASCII), or 0 when none does. `i` must be below `s.size()`.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

/// Where a text stops being well-formed UTF-8.
struct Utf8Fault {
  /// The first byte of the first ill-formed sequence.
  std::size_t offset;
  /// That sequence starts well but the text ends before it is complete.
  bool truncated;
};

/// The first fault in `s`, or nothing when `s` is well-formed UTF-8.
std::optional<Utf8Fault> find_utf8_fault(std::string_view s);

/// `s` with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

/// UTF-8 to UTF-16; ill-formed input becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view s);

/// How many UTF-16 code units `s` takes, as a JavaScript string's length
/// counts them: two for a character beyond U+FFFF, one for any other, and
/// one for each byte of an ill-formed sequence (never fewer than a decoder
/// that replaces it makes).
std::size_t utf16_length(std::string_view s);

}  // namespace vurn::util
