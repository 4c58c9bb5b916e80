#include "live/perch_process.h"

#include "common/listener_process.h"
#include "common/process_tree.h"
#include "util/process.h"
#include "vurn/perch_commands.h"

namespace vurn::live {

bool is_perch_own_process(std::uint32_t pid) {
  if (pid == 0 || pid == util::current_pid()) return false;
  if (!common::is_process_alive(pid)) return false;
  const auto table = common::snapshot_processes();
  if (!table) return false;
  const auto it = table->find(pid);
  return it != table->end() && common::is_vurn_process_name(it->second.exe_name);
}

std::string stop_perch_safely(std::string_view id) {
  return vurn::describe_stop(vurn::stop_perch(id));
}

}  // namespace vurn::live
