/*
 * Reads a Self's wrapper pid file and turns its trimmed decimal text into a nonzero 32-bit pid. A
 * missing path, an unreadable file or any other content gives nothing.
 */
#include "live/wrapper_pid_file.h"

#include <charconv>
#include <string>

#include "store/read_caps.h"
#include "store/vurnery.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/white_space.h"

namespace vurn::live {

std::optional<std::uint32_t> read_wrapper_pid(std::string_view self_id) {
  const auto path = common::wrapper_pid_file(self_id);
  if (!path) return std::nullopt;
  const auto text = util::read_file(*path, common::NUMBER_FILE_CAP);
  if (!text) return std::nullopt;
  const std::string_view digits = util::trim_white_space(*text);
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The end check rejects trailing non-digits such as "12x". A value too large for 32 bits sets
  // `ec`. Zero is refused as a pid.
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || pid == 0)
    return std::nullopt;
  return pid;
}

}  // namespace vurn::live
