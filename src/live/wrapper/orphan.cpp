#include "live/wrapper/orphan.h"

#include <filesystem>
#include <system_error>

#include "live/wrapper/uuid_shape.h"
#include "store/vurnery.h"
#include "util/process_tree.h"

namespace vurn::live::wrapper {

bool self_alive(const SelfLiveness& facts,
                const std::function<bool(std::uint32_t)>& process_alive) {
  if (!facts.ready) return false;
  if (facts.parent_pid) return process_alive(*facts.parent_pid);
  if (facts.pid) return process_alive(*facts.pid);
  return true;
}

SelfLiveness read_self_liveness(std::string_view self_id) {
  SelfLiveness facts;
  std::error_code ec;
  const auto ready = common::ready_file(self_id);
  facts.ready = ready && std::filesystem::exists(*ready, ec);
  if (!facts.ready) return facts;
  if (const auto info = common::read_info(common::perch_dir(self_id).value())) {
    facts.parent_pid = info->parent_pid;
    facts.pid = info->pid.as_number();
  }
  return facts;
}

bool is_self_alive(std::string_view self_id) {
  return self_alive(read_self_liveness(self_id),
                    [](std::uint32_t pid) { return util::is_process_alive(pid); });
}

std::optional<std::string> session_uuid_from_info(const std::optional<common::InfoJson>& info) {
  if (!info || info->session_id.empty() || !is_uuid_shape(info->session_id)) return std::nullopt;
  return info->session_id;
}

std::optional<std::string> read_self_session_uuid_from_info(std::string_view self_id) {
  const auto dir = common::perch_dir(self_id);
  if (!dir) return std::nullopt;
  return session_uuid_from_info(common::read_info(*dir));
}

std::vector<std::string> build_orphan_fire_args(std::string_view session_id,
                                                std::string_view self_id,
                                                std::string_view psyche_id) {
  return {"_echo-commune", "--force", std::string(session_id), std::string(self_id),
          std::string(psyche_id)};
}

bool classify_orphan_return(bool still_gone) { return still_gone; }

}  // namespace vurn::live::wrapper
