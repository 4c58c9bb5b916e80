/*
 * Builds the text that frames an incoming message, and finds the multiplexer executable in the
 * data home's `bin` directory. `make` fails with a data-home error when that directory cannot be
 * had, and with `not_found` when nothing exists at the executable's path.
 */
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

Result<Dorvel> Dorvel::make() {
  auto bin = bin_dir();
  if (!bin) return std::unexpected(data_home_unusable(bin.error()));
  fs::path exe = dorvel_path(*bin);
  if (util::exists(exe)) return Dorvel{std::move(exe)};
  return fail(ErrorKind::not_found, fmt::format("dorvel.exe not found at {}", util::to_utf8(exe)));
}

}  // namespace vurn::common
