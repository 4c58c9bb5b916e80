/*
 * Identifies a perch's listener from outside by reading another process's name, argument vector
 * and environment. The argument checks share one scan, positional, which skips the program, the
 * subcommand and options. is_poll_for and is_listener_for build on that scan. runs_listener_of and
 * polls_of also check that the process's data home resolves to the same vurnery directory.
 * judge_perch_listener first requires the perch record's pid and the registry row's pid to agree,
 * and only then checks the command line.
 */
#include "msg/listener_process.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "msg/registry.h"
#include "store/id_validate.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "util/ascii_case.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"
#include "util/process_info.h"
#include "util/process_tree.h"
#include "util/same_file.h"

namespace vurn::common {
namespace {

// The options of `poll` that take their value in the next argument.
constexpr std::array<std::string_view, 3> kValueOptions = {"--timeout", "--session-id",
                                                           "--pulse-interval"};

bool takes_value(std::string_view option) {
  for (const std::string_view o : kValueOptions) {
    if (option == o) return true;
  }
  return false;
}

// The `n`th positional argument after the subcommand of `args` (program,
// subcommand, then options and positionals; options and their values
// skipped, everything after "--" positional).
std::optional<std::string_view> positional(std::span<const std::string> args, std::size_t n) {
  // Example: for {"vurn","poll","--timeout","5","ab","--","-x"}, "5" is skipped as the timeout's
  // value, n=0 gives "ab", and n=1 gives "-x" because it follows "--".
  bool options_done = false;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (!options_done && word == "--") {
      options_done = true;
      continue;
    }
    // A lone "-" counts as positional. "--timeout=5" matches no listed option, so only that one
    // word is skipped.
    if (!options_done && word.size() >= 2 && word.front() == '-') {
      if (takes_value(word)) ++i;
      continue;
    }
    if (n == 0) return word;
    --n;
  }
  return std::nullopt;
}

// Whether a process started with `environment` uses the data home whose
// vurnery directory is `vurnery`.
bool serves_vurnery(std::span<const std::string> environment,
                    const std::filesystem::path& vurnery) {
  const auto home = data_home_of(environment);
  // Without a readable data home in that environment the answer is false. The paths are compared
  // as the same file, not as text.
  return home && util::is_same_file(vurnery_path(*home), vurnery);
}

std::string not_listener(std::uint32_t pid, std::string_view why) {
  return fmt::format("pid {} is not this perch's listener: {}", pid, why);
}

}  // namespace

bool is_vurn_process_name(std::string_view name) {
  static constexpr std::string_view kPrefix = "vurn";
  return name.size() >= kPrefix.size() &&
         util::equal_ignoring_ascii_case(name.substr(0, kPrefix.size()), kPrefix);
}

bool is_poll_for(std::string_view name, std::span<const std::string> args, std::string_view id) {
  if (!is_vurn_process_name(name) || args.size() < 3 || args[1] != "poll") return false;
  const auto perch = positional(args, 0);
  return perch && same_perch_id(*perch, id);
}

bool is_listener_for(std::string_view name, std::span<const std::string> args,
                     std::string_view id) {
  if (is_poll_for(name, args, id)) return true;
  if (!is_vurn_process_name(name) || args.size() < 3 || (args[1] != "ring" && args[1] != "ask"))
    return false;
  const auto from = positional(args, 1);
  // With no second positional the waited-on perch cannot be told, so such a ring is counted.
  return !from || same_perch_id(*from, id);
}

bool runs_listener_of(std::uint32_t pid, std::string_view id,
                      const std::filesystem::path& vurnery) {
  if (pid == util::current_pid()) return true;
  const auto args = util::process_arguments(pid);
  if (!args) return false;
  const auto name = util::process_name(pid);
  if (!name || !is_listener_for(*name, *args, id)) return false;
  const auto environment = util::process_environment(pid);
  // Unlike polls_of, an unreadable environment does not rule the process out here.
  return !environment || serves_vurnery(*environment, vurnery);
}

std::vector<std::uint32_t> polls_of(std::string_view id, const std::filesystem::path& vurnery) {
  std::vector<std::uint32_t> found;
  const auto table = util::snapshot_processes();
  if (!table) return found;
  const std::uint32_t self = util::current_pid();
  for (const auto& [pid, entry] : *table) {
    // The cheap name check from the snapshot comes before reading each process's arguments and
    // environment.
    if (pid == self || !is_vurn_process_name(entry.exe_name)) continue;
    const auto args = util::process_arguments(pid);
    if (!args || !is_poll_for(entry.exe_name, *args, id)) continue;
    const auto environment = util::process_environment(pid);
    if (environment && serves_vurnery(*environment, vurnery)) found.push_back(pid);
  }
  // Sorted by pid, so the result is in ascending order whatever order the table gives.
  std::sort(found.begin(), found.end());
  return found;
}

ListenerVerdict judge_perch_listener(std::string_view id, const std::filesystem::path& vurnery) {
  const auto alive = [](std::optional<std::uint32_t> pid) {
    // Keeps the pid only when it is set and its process is alive.
    return pid && util::is_process_alive(*pid) ? pid : std::nullopt;
  };
  const std::optional<std::uint32_t> recorded = get_pid_from_info(vurnery / util::u8path(id));
  const std::optional<std::uint32_t> registered =
      util::exists(registry_path(vurnery)) ? lookup_pid(id, vurnery) : std::nullopt;
  const auto live_record = alive(recorded);
  const auto live_row = alive(registered);
  if (!live_record && !live_row) return {};

  // When the two pids differ, the live one is refused, and the message tells what the other source
  // holds, whether another pid or nothing.
  if (recorded != registered) {
    if (live_record && registered) {
      return {std::nullopt, not_listener(*live_record, fmt::format("the registry row names pid {}",
                                                                   *registered))};
    }
    if (live_record) return {std::nullopt, not_listener(*live_record, "no registry row names it")};
    if (recorded) {
      return {std::nullopt,
              not_listener(*live_row, fmt::format("the perch record names pid {}", *recorded))};
    }
    return {std::nullopt, not_listener(*live_row, "the perch record names no process")};
  }

  // Here both pids are equal and one of them passed the alive check, so live_record holds it.
  const std::uint32_t pid = *live_record;
  // The calling process is never returned as the one to end.
  if (pid == util::current_pid()) return {std::nullopt, fmt::format("pid {} is this process", pid)};
  const auto name = util::process_name(pid);
  const auto args = util::process_arguments(pid);
  if (!name || !args) return {std::nullopt, not_listener(pid, "its command line cannot be read")};
  if (!is_poll_for(*name, *args, id)) {
    return {std::nullopt, not_listener(pid, fmt::format("it is {}, not a vurn poll for this id",
                                                        printable_id(*name)))};
  }
  return {pid, std::nullopt};
}

}  // namespace vurn::common
