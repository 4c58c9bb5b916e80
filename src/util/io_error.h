#pragma once
/// The error value of socket and stream operations: a kind a caller can act on
/// and a one-line text for people.
#include <string>

namespace vurn::util {

enum class IoErrorKind {
  /// The bytes arrived but do not form what was expected (bad length, bad UTF-8).
  invalid_data,
  /// The peer ended the stream before the expected bytes arrived.
  unexpected_eof,
  /// No progress within the allowed time.
  timed_out,
  /// An address text that is not a numeric socket address.
  invalid_address,
  /// Any other failure; the text carries the operating system's error.
  other,
};

struct IoError {
  IoErrorKind kind;
  std::string message;
};

}  // namespace vurn::util
