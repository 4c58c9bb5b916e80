/*
 * Decides from the Self perch on disk whether the Self is alive (the ready file, then the info
 * record's parent_pid or pid against the process table) and runs the orphan sequence when it is
 * not: an echo-commune run of the Self's last session, a sign-off to the Psyche, a grace pause and
 * a second look, with the Self's perch taken out of service only if it is still gone. A stop
 * request during the run or the pause ends the check with false.
 */
#include "live/wrapper/orphan.h"

#include <filesystem>
#include <system_error>

#include "live/fault_barrier.h"
#include "live/signoff.h"
#include "live/wrapper/uuid_shape.h"
#include "live/wrapper/watched_child.h"
#include "live/wrapper/wrapper_log_texts.h"
#include "msg/delivery.h"
#include "store/perches.h"
#include "store/time.h"
#include "store/vurnery.h"
#include "util/clock.h"
#include "util/process_tree.h"

namespace vurn::live::wrapper {

bool self_alive(const SelfLiveness& facts,
                const std::function<bool(std::uint32_t)>& process_alive) {
  if (!facts.ready) return false;
  // parent_pid takes precedence over pid; e.g. a live pid with a dead parent_pid counts as gone.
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

bool check_orphan(const WrapperContext& context) {
  const std::string& self_id = context.self_id();
  const std::string& psyche_id = context.psyche_id();
  // A live Self ends the check at once, so nothing below runs on an ordinary iteration.
  if (is_self_alive(self_id)) return false;

  if (const auto session = read_self_session_uuid_from_info(self_id)) {
    context.log(logtext::ORPHAN_FIRING);
    util::SubprocessOptions options;
    options.program = context.config().exe;
    options.args = build_orphan_fire_args(*session, self_id, psyche_id);
    options.in = util::Stdio::null;
    options.new_session = true;
    // Watched with the wrapper's stop watch; its outcome, exit code or spawn failure, is only
    // logged and never ends the check by itself.
    const auto ran = run_watched(options, {}, std::nullopt, context.stop_watch());
    if (ran) {
      context.log(logtext::ORPHAN_FIRED + std::to_string(ran->exit_code) +
                  " stdout_bytes=" + std::to_string(ran->out.size()) +
                  " stderr_bytes=" + std::to_string(ran->err.size()));
    } else {
      context.log("[ECHO-FIRE] orphan-path: spawn FAILED: " + ran.error());
    }
    // A stop asked for during the run ends the check before any sign-off.
    if (context.stop_asked()) return false;
  } else {
    context.log("[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune");
  }

  context.log(logtext::ORPHAN_SIGNING_OFF);
  const std::string envelope =
      compose_init_signoff_payload(common::local_iso_offset(util::now_secs()), std::nullopt);
  // The sign-off goes only to a ready Psyche, with no named sender; a delivery fault is contained
  // by fault_barrier.
  if (context.psyche_ready()) {
    fault_barrier([&] { (void)deliver_body_anonymous(psyche_id, envelope); });
  }
  // A false pause ends the check with false, before the second look.
  if (!context.pause(context.config().orphan_grace)) return false;

  // The second look after the grace: a Self that came back keeps its perch in service and the loop
  // goes on.
  const bool still_gone = !is_self_alive(self_id);
  context.log(still_gone ? logtext::ORPHAN_STILL_GONE
                         : "Self parent recovered during grace period, continuing normally");
  // Signed off as `live signoff` signs off: the Self's perch goes out of
  // service, so it shows offline and the agent can be started again.
  if (still_gone) {
    if (const auto dir = common::perch_dir(self_id)) common::soft_stop_perch(*dir, self_id);
  }
  return classify_orphan_return(still_gone);
}

}  // namespace vurn::live::wrapper
