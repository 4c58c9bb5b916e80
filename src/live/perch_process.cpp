#include "live/perch_process.h"

#include "msg/listener_process.h"
#include "msg/perch_stop.h"
#include "store/id_validate.h"
#include "util/process.h"
#include "util/process_info.h"
#include "util/process_tree.h"

namespace vurn::live {

bool is_psyche_wrapper_of(std::uint32_t pid, std::string_view self_id) {
  if (pid == 0 || pid == util::current_pid()) return false;
  if (!util::is_process_alive(pid)) return false;
  const auto name = util::process_name(pid);
  const auto args = util::process_arguments(pid);
  return name && args && common::is_vurn_process_name(*name) && args->size() >= 3 &&
         (*args)[1] == "_psyche-wrapper" && common::same_perch_id((*args)[2], self_id);
}

StopReport stop_perch_safely(std::string_view id) { return vurn::stop_perch(id); }

}  // namespace vurn::live
