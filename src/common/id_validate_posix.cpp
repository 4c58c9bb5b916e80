/*
 * The POSIX answers: no Windows file-name rules, and perch ids match byte for byte, case included.
 */
#include "common/id_validate.h"

namespace vurn::common {

bool windows_file_names() { return false; }

bool same_perch_id(std::string_view a, std::string_view b) { return a == b; }

bool perch_ids_ignore_case() { return false; }

}  // namespace vurn::common
