#include "live/listings.h"

#include <algorithm>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "live/perch_process.h"
#include "live/wrapper_pid_file.h"
#include "msg/delivery.h"
#include "store/perches.h"
#include "store/psyche_id.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "util/fs.h"
#include "util/held_process.h"
#include "util/process_tree.h"
#include "util/text_table.h"

namespace vurn::live {
namespace {

namespace fs = std::filesystem;
using common::PerchState;

std::string pid_text(const common::PidValue& pid) {
  if (const auto n = pid.as_number()) return std::to_string(*n);
  return *pid.as_text();
}

std::string or_dash(const std::string& s) { return s.empty() ? "-" : s; }

std::vector<common::PerchEntry> perches_in(PerchState state) {
  auto all = common::enumerate_perches();
  std::erase_if(all, [&](const auto& e) { return e.second.state != state; });
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return all;
}

std::string wrapper_text(std::string_view self_id) {
  const auto pid = read_wrapper_pid(self_id);
  return pid && util::is_process_alive(*pid) ? std::to_string(*pid) : "-";
}

std::string self_of(const std::string& psyche_id, const common::InfoJson& info) {
  if (auto self = common::self_id_of(psyche_id)) return std::move(*self);
  return info.parent_id.value_or("-");
}

/// Ends the processes that were children of `parent` in `table` and still
/// run under the same name.
void end_children_of(std::uint32_t parent, const util::ProcessTable& table) {
  const auto now = util::snapshot_processes();
  if (!now) return;
  for (const auto& [pid, entry] : table) {
    if (entry.parent_pid != parent) continue;
    const auto it = now->find(pid);
    if (it != now->end() && it->second.exe_name == entry.exe_name) util::kill_process(pid);
  }
}

}  // namespace

std::optional<std::string> live_agents_table() {
  const auto agents = perches_in(PerchState::Live);
  if (agents.empty()) return std::nullopt;
  std::vector<std::vector<std::string>> rows{
      {"ID", "ONLINE", "PSYCHE", "WRAPPER", "PID", "SESSION", "STARTED"}};
  for (const auto& [id, info] : agents) {
    const std::string psyche = common::psyche_id_of(id);
    const std::string psyche_state = !common::perch_exists(psyche)     ? "none"
                                     : common::is_perch_online(psyche) ? "online"
                                                                       : "offline";
    rows.push_back({id, common::is_perch_online(id) ? "yes" : "no", psyche_state, wrapper_text(id),
                    pid_text(info.pid), or_dash(info.session_id), info.started});
  }
  return util::render_text_table(rows);
}

std::optional<std::string> psyche_table() {
  const auto psyches = perches_in(PerchState::Psyche);
  if (psyches.empty()) return std::nullopt;
  std::vector<std::vector<std::string>> rows{{"ID", "SELF", "ONLINE", "WRAPPER", "PID", "STARTED"}};
  for (const auto& [id, info] : psyches) {
    const std::string self = self_of(id, info);
    rows.push_back({id, self, common::is_perch_online(id) ? "yes" : "no",
                    self == "-" ? "-" : wrapper_text(self), pid_text(info.pid), info.started});
  }
  return util::render_text_table(rows);
}

LiveStop stop_live_agent(std::string_view self_id) {
  LiveStop out;
  const std::string psyche = common::psyche_id_of(self_id);
  // The wrapper goes first: while it runs it starts a new inner poll after
  // the one a stop ended, and that poll puts the Psyche perch back in service.
  std::optional<util::ProcessTable> children_of_wrapper;
  std::optional<std::uint32_t> wrapper;
  if (const auto pid = read_wrapper_pid(self_id)) {
    bool gone = true;
    auto held = is_psyche_wrapper_of(*pid, self_id) ? util::HeldProcess::open(*pid) : std::nullopt;
    // Checked again once held: the id may have gone to another process.
    if (held && is_psyche_wrapper_of(*pid, self_id)) {
      // Its children (an inner poll, perhaps one still starting, or a
      // Psyche turn) run in sessions of their own and would outlive it.
      children_of_wrapper = util::snapshot_processes();
      wrapper = *pid;
      const auto outcome = util::stop_then_kill(std::span(&*held, 1), LISTENER_STOP_GRACE).front();
      if (outcome == util::StopOutcome::running) {
        gone = false;
        out.failed = true;
        out.lines.push_back(
            fmt::format("could not end the Psyche wrapper of {} (pid {})", self_id, *pid));
      } else {
        out.lines.push_back(fmt::format("ended the Psyche wrapper of {} (pid {}{})", self_id, *pid,
                                        outcome == util::StopOutcome::killed ? ", hard" : ""));
      }
    } else if (util::is_process_alive(*pid)) {
      gone = false;
      out.lines.push_back(
          fmt::format("left pid {} running: it is not the Psyche wrapper of {}", *pid, self_id));
    }
    std::error_code ec;
    if (const auto file = common::wrapper_pid_file(self_id); gone && file) fs::remove(*file, ec);
  }
  const auto stop = [&](const std::string& id) {
    const StopReport report = stop_perch_safely(id);
    out.failed = out.failed || report.failure.has_value();
    out.lines.push_back(describe_stop(report));
  };
  // The inner poll is the Psyche perch's listener and ends through its
  // release; what else the wrapper started (a Psyche turn) is ended after.
  if (common::perch_exists(psyche)) stop(psyche);
  if (wrapper && children_of_wrapper) end_children_of(*wrapper, *children_of_wrapper);
  if (common::perch_exists(self_id)) stop(std::string(self_id));
  return out;
}

std::vector<std::string> live_agent_ids() {
  std::vector<std::string> ids;
  for (const auto& entry : perches_in(PerchState::Live)) ids.push_back(entry.first);
  return ids;
}

bool live_agent_exists(std::string_view self_id) {
  return common::perch_exists(self_id) || common::perch_exists(common::psyche_id_of(self_id)) ||
         read_wrapper_pid(self_id).has_value();
}

}  // namespace vurn::live
