#include <windows.h>

#include "store/handoff.h"
#include "util/env.h"
#include "util/path.h"
#include "util/wide.h"

namespace vurn::common {

// The system's own rule for variable names: ordinal, ignoring case.
bool env_key_eq(std::string_view a, std::string_view b) {
  const std::wstring wa = util::widen(a);
  const std::wstring wb = util::widen(b);
  return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                              static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace vurn::common
