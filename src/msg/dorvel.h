#pragma once
/// The terminal multiplexer `dorvel.exe`: the frame an incoming message is
/// shown in, and a handle that exists only when the executable is installed
/// in the data home's `bin` directory.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "store/error.h"

namespace vurn::common {

/// First text of every incoming-message frame; the hooks mark incoming
/// messages with the same text.
inline constexpr std::string_view INCOMING_SENTINEL = "--- [INCOMING]";

/// "--- [INCOMING] message from <sender> ---", a line feed, then `text`
/// unchanged. Nothing is escaped and nothing follows the text.
std::string frame_message(std::string_view sender, std::string_view text);

/// Handle on the installed multiplexer executable.
struct Dorvel {
  std::filesystem::path exe;

  /// `dorvel.exe` in the data home's `bin` directory (created when missing;
  /// failing to create it stops the process). Anything existing at that path
  /// is accepted; a missing one is a `not_found` error, "dorvel.exe not found
  /// at <full path>", and a `bin` directory that cannot be had its getter's
  /// `data_home` error.
  [[nodiscard]] static Result<Dorvel> make();
};

}  // namespace vurn::common
