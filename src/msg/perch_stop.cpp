#include "msg/perch_stop.h"

#include <filesystem>

#include <fmt/format.h>

#include "msg/listener_process.h"
#include "msg/registry.h"
#include "store/perches.h"
#include "store/vurnery.h"
#include "util/fs.h"
#include "util/process.h"

namespace vurn {

namespace fs = std::filesystem;

StopReport stop_perch(std::string_view id) {
  StopReport report{std::string(id), {}, {}};
  const auto found = common::perch_dir(id);
  if (!found) {
    report.left.push_back(found.error().message);
    return report;
  }
  const fs::path& dir = *found;
  const fs::path vurnery = dir.parent_path();

  // Only the perch's own listener is ended; anything else the records name
  // is left running and said so.
  const common::ListenerVerdict verdict = common::end_perch_listener(id, vurnery);
  if (verdict.listener) report.ended.push_back(*verdict.listener);
  if (verdict.refusal) report.left.push_back(*verdict.refusal);

  // The row names a listener that has just been ended, is gone or is not
  // this perch's; the only listener left running is this process, which
  // keeps its row.
  const bool has_registry = util::exists(common::registry_path(vurnery));
  const auto registered = has_registry ? common::lookup_pid(id, vurnery) : std::nullopt;
  if (registered && *registered != util::current_pid()) (void)common::unregister(id, vurnery);
  common::soft_stop_perch(dir, id);
  return report;
}

std::string describe_stop(const StopReport& report) {
  std::string line = "stopped " + report.id;
  std::vector<std::string> parts;
  for (const std::uint32_t pid : report.ended)
    parts.push_back(fmt::format("ended listener {}", pid));
  for (const std::string& why : report.left) parts.push_back("left running: " + why);
  for (size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? " (" : "; ") + parts[i];
  if (!parts.empty()) line += ")";
  return line;
}

}  // namespace vurn
