#include "msg/dorvel.h"

#include <fmt/format.h>

#include "store/vurnery.h"
#include "util/fs.h"
#include "util/path.h"

namespace vurn::common {

std::string frame_message(std::string_view sender, std::string_view text) {
  std::string frame(INCOMING_SENTINEL);
  frame += " message from ";
  frame += sender;
  frame += " ---\n";
  frame += text;
  return frame;
}

std::expected<Dorvel, DorvelError> Dorvel::make() {
  auto bin = bin_dir();
  if (!bin) {
    const std::error_code code = bin.error().error
                                     ? bin.error().error
                                     : std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(DorvelError{code, bin.error().message});
  }
  fs::path exe = *bin / "dorvel.exe";
  if (util::exists(exe)) return Dorvel{std::move(exe)};
  return std::unexpected(
      DorvelError{std::make_error_code(std::errc::no_such_file_or_directory),
                  fmt::format("dorvel.exe not found at {}", util::to_utf8(exe))});
}

}  // namespace vurn::common
