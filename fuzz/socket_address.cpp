// The listener address text a registry row holds, written there by another
// process: parsed, and its text form read back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "util/net.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vurn;
  const auto address = util::parse_socket_address(fuzz::as_text(data, size));
  if (!address) return 0;
  const std::string text = util::to_string(*address);
  const auto again = util::parse_socket_address(text);
  if (!again || again->v6 != address->v6 || again->ip != address->ip ||
      again->port != address->port)
    fuzz::fail("an address text does not read back the same", text);
  return 0;
}
