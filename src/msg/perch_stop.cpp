#include "msg/perch_stop.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "msg/listener_process.h"
#include "msg/registry.h"
#include "store/perches.h"
#include "store/vurnery.h"
#include "util/fs.h"
#include "util/held_process.h"
#include "util/path.h"
#include "util/process.h"
#include "util/process_info.h"
#include "util/process_tree.h"

namespace vurn {

namespace fs = std::filesystem;

void end_listeners(std::string_view id, std::span<const std::uint32_t> pids,
                   std::chrono::milliseconds grace, StopReport& report) {
  std::vector<util::HeldProcess> held;
  for (const std::uint32_t pid : pids) {
    if (pid == util::current_pid()) continue;
    auto p = util::HeldProcess::open(pid);
    if (!p) continue;  // gone already
    // Checked again once held: the id may have been given to another
    // process since the listing.
    const auto name = util::process_name(pid);
    const auto args = util::process_arguments(pid);
    if (!name || !args || !common::is_poll_for(*name, *args, id)) continue;
    held.push_back(std::move(*p));
  }
  const auto outcomes = util::stop_then_kill(held, grace);
  for (std::size_t i = 0; i < held.size(); ++i) {
    switch (outcomes[i]) {
      case util::StopOutcome::stopped: report.ended.push_back(held[i].pid()); break;
      case util::StopOutcome::killed: report.killed.push_back(held[i].pid()); break;
      case util::StopOutcome::running:
        if (!report.failure)
          report.failure = fmt::format("its listener {} could not be ended", held[i].pid());
        break;
    }
  }
}

StopReport end_perch_listeners(std::string_view id, std::chrono::milliseconds grace) {
  StopReport report{std::string(id), {}, {}, {}, {}};
  const auto found = common::perch_dir(id);
  if (!found) {
    report.failure = found.error().message;
    return report;
  }
  // Every poll of the id is ended, however many there are: the records name
  // one at most. A recorded process that is not a listener of the perch is
  // left running and said so.
  const common::ListenerVerdict verdict = common::judge_perch_listener(id, found->parent_path());
  if (verdict.refusal) report.left.push_back(*verdict.refusal);
  std::vector<std::uint32_t> pids = common::polls_of(id, found->parent_path());
  if (verdict.listener && std::find(pids.begin(), pids.end(), *verdict.listener) == pids.end())
    pids.push_back(*verdict.listener);
  end_listeners(id, pids, grace, report);
  // A poll the listing missed (its arguments could not be read just then)
  // or one that started meanwhile: the processes are listed again, a few
  // times at most, and each one not tried yet is ended the same way. One
  // that could not be ended is not tried again.
  std::vector<std::uint32_t> tried = std::move(pids);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::uint32_t> more = common::polls_of(id, found->parent_path());
    std::erase_if(more,
                  [&](std::uint32_t pid) { return std::ranges::find(tried, pid) != tried.end(); });
    if (more.empty()) break;
    end_listeners(id, more, grace, report);
    tried.insert(tried.end(), more.begin(), more.end());
  }
  return report;
}

StopReport stop_perch(std::string_view id, std::chrono::milliseconds grace) {
  StopReport report = end_perch_listeners(id, grace);
  const auto found = common::perch_dir(id);
  if (!found) return report;
  const fs::path& dir = *found;
  const fs::path vurnery = dir.parent_path();

  // The row names a listener that has just ended, is gone or is not this
  // perch's; a listener that still runs keeps it, and so does this process.
  const bool has_registry = util::exists(common::registry_path(vurnery));
  if (const auto registered = has_registry ? common::lookup_pid(id, vurnery) : std::nullopt) {
    const bool live_listener =
        *registered == util::current_pid() ||
        (util::is_process_alive(*registered) && common::runs_listener_of(*registered, id, vurnery));
    if (!live_listener) (void)common::unregister_pid(id, *registered, vurnery);
  }
  common::soft_stop_perch(dir, id);

  // Out of service: no `ready` file, and no poll of the id left running.
  if (!report.failure) {
    const fs::path ready = common::ready_path(dir);
    if (util::exists(ready)) {
      std::error_code ec;
      fs::remove(ready, ec);
      if (util::exists(ready)) {
        report.failure = fmt::format("cannot remove {}{}", util::to_utf8(ready),
                                     ec ? ": " + ec.message() : std::string());
      }
    }
  }
  if (!report.failure) {
    if (const auto still = common::polls_of(id, vurnery); !still.empty())
      report.failure = fmt::format("its listener {} still runs", still.front());
  }
  return report;
}

std::string describe_stop(const StopReport& report) {
  std::string line = report.failure ? "could not stop " + report.id + ": " + *report.failure
                                    : "stopped " + report.id;
  std::vector<std::string> parts;
  for (const std::uint32_t pid : report.ended)
    parts.push_back(fmt::format("ended listener {}", pid));
  for (const std::uint32_t pid : report.killed)
    parts.push_back(fmt::format("ended listener {} hard", pid));
  for (const std::string& why : report.left) parts.push_back("left running: " + why);
  for (size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? " (" : "; ") + parts[i];
  if (!parts.empty()) line += ")";
  return line;
}

}  // namespace vurn
