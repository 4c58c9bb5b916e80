// The hand-off record `wrapper-state.json` an outgoing Psyche wrapper leaves
// for its successor: read once, then removed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "fuzz_support.h"
#include "store/wrapper_state.h"
#include "util/fs.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vurn;
  const std::string_view text = fuzz::as_text(data, size);
  const auto path = fuzz::write_sandbox_file("wrapper-state.json", text);
  const auto state = common::load_and_delete(path);
  // Read once: a record that was read is gone, valid or not.
  if (util::valid_utf8(text) == util::exists(path))
    fuzz::fail(util::exists(path) ? "a record that was read stays"
                                  : "a record that is not UTF-8 went");
  if (!state) return 0;

  (void)common::to_string(*state);
  if (auto w = common::write_atomic(path, *state); !w)
    fuzz::fail("writing an accepted record failed", w.error().message());
  const auto again = common::load_and_delete(path);
  if (!again || !(*again == *state)) fuzz::fail("a written record does not read back the same");
  return 0;
}
