// The perch record `info.json`, as every reader of a perch directory takes
// it: the text parser, and the file read of a perch in service.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "store/perches.h"
#include "store/types.h"

namespace {

using namespace vurn;

// A record that was accepted is written in compact form and reads back the same.
void check_round_trip(const common::InfoJson& info) {
  const std::string text = common::serialize_info(info);
  if (text.find('\n') != std::string::npos)
    fuzz::fail("the compact record holds a line break", text);
  const auto again = common::parse_info(text);
  if (!again || !(*again == info)) fuzz::fail("a written record does not read back the same", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto info = common::parse_info(text);
  if (info) check_round_trip(*info);

  // The same bytes as the record of a perch in service.
  static const auto dir = [] {
    const auto d = fuzz::sandbox() / "vorq" / "vurnery" / "fuzz-perch";
    fuzz::write_sandbox_file(d / "ready", "");
    return d;
  }();
  fuzz::write_sandbox_file(dir / "info.json", text);
  const auto read = common::read_info(dir);
  if (read.has_value() && !info.has_value())
    fuzz::fail("the file reader accepts what the parser refuses");
  (void)common::self_perch_record(dir);
  (void)common::get_pid_from_info(dir);
  return 0;
}
