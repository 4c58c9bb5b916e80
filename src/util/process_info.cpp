/*
 * Completes a process name that the kernel cut at 15 bytes, using the last path component of
 * argv[0].
 */
#include "util/process_info.h"

namespace vurn::util {

std::string full_process_name(std::string_view comm, std::string_view argv0) {
  constexpr size_t kCutAt = 15;
  if (comm.size() != kCutAt) return std::string(comm);
  const size_t slash = argv0.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  // Only a strictly longer component counts: "/x/abcdefghijklmno" is exactly the 15-byte comm, so
  // comm is kept as it is.
  return last.size() > comm.size() && last.starts_with(comm) ? std::string(last)
                                                             : std::string(comm);
}

}  // namespace vurn::util
