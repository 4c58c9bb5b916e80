#include <windows.h>

#include "store/handoff.h"
#include "util/env.h"
#include "util/path.h"
#include "util/utf8.h"
#include "util/wide.h"

namespace vurn::common {

std::optional<std::filesystem::path> home_dir_if_set() {
  if (auto profile = util::env_utf8("USERPROFILE")) return util::u8path(*profile);
  return std::nullopt;
}

// The system's own rule for variable names: ordinal, ignoring case.
bool env_key_eq(std::string_view a, std::string_view b) {
  const std::wstring wa = util::wide_units(util::utf8_to_utf16(a));
  const std::wstring wb = util::wide_units(util::utf8_to_utf16(b));
  return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                              static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace vurn::common
