#include "live/perch_process.h"

#include "msg/listener_process.h"
#include "msg/perch_stop.h"
#include "store/id_validate.h"
#include "util/process.h"
#include "util/process_info.h"
#include "util/process_tree.h"

namespace vurn::live {

WrapperCheck check_psyche_wrapper(std::uint32_t pid, std::string_view self_id) {
  if (pid == 0 || pid == util::current_pid()) return WrapperCheck::not_wrapper;
  if (!util::is_process_alive(pid)) return WrapperCheck::not_wrapper;
  const auto name = util::process_name(pid);
  const auto args = util::process_arguments(pid);
  if (!name || !args) {
    // Gone meanwhile, a process between two programs (Linux shows no
    // arguments while one runs exec), or a look the system refused for the
    // moment (Windows does, now and then, under load).
    return util::is_process_alive(pid) ? WrapperCheck::unreadable : WrapperCheck::not_wrapper;
  }
  return common::is_vurn_process_name(*name) && args->size() >= 3 &&
                 (*args)[1] == "_psyche-wrapper" && common::same_perch_id((*args)[2], self_id)
             ? WrapperCheck::wrapper
             : WrapperCheck::not_wrapper;
}

bool is_psyche_wrapper_of(std::uint32_t pid, std::string_view self_id) {
  return check_psyche_wrapper(pid, self_id) == WrapperCheck::wrapper;
}

StopReport stop_perch_safely(std::string_view id) { return vurn::stop_perch(id); }

}  // namespace vurn::live
