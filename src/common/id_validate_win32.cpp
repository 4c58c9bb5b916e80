#include <windows.h>

#include "common/id_validate.h"
#include "util/wide.h"

namespace vurn::common {

bool windows_file_names() { return true; }

bool same_perch_id(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // The ordinal comparison ignoring case is the one NTFS applies to names.
  const std::wstring wa = util::widen(a);
  const std::wstring wb = util::widen(b);
  return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                              static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

bool perch_ids_ignore_case() { return true; }

}  // namespace vurn::common
