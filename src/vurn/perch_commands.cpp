/*
 * Implements the everyday perch commands on top of the perch store and the stop operation. The
 * listing functions walk the perch directories once through `list_perches`. They turn parsed
 * records into `PerchRow`s and the spools of unregistered ids into `UnrecordedSpool`s, and
 * `render_perch_table` merges both into one aligned table. A command that acts on one perch
 * resolves it with `target_perch`: a given id must pass the id check and have a directory,
 * otherwise the calling session's perch is looked up. Each `run_*` handler checks its arguments
 * and the vurnery directory first, prints results on standard output and returns failures as
 * `Error` values for the dispatch.
 */
#include "vurn/perch_commands.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "msg/listener_process.h"
#include "msg/poll_handoff.h"
#include "msg/registry.h"
#include "msg/spool.h"
#include "store/env_names.h"
#include "store/perches.h"
#include "store/session_lookup.h"
#include "store/vurnery.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"
#include "util/text_table.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using common::PerchState;

// Prefixes the message, so every refusal line reads "vurn: ...".
std::unexpected<Error> refuse(ErrorKind kind, std::string_view message) {
  return fail(kind, fmt::format("vurn: {}", message));
}

// A numeric pid prints in decimal; any other pid prints its text as stored.
std::string pid_text(const common::PidValue& pid) {
  if (const auto n = pid.as_number()) return std::to_string(*n);
  return *pid.as_text();
}

// Every perch whose record parses and that `keep` accepts, sorted by id.
template <class Keep>
std::vector<PerchRow> rows_where(const common::PerchListing& perches, Keep keep) {
  std::vector<PerchRow> rows;
  for (const common::ListedPerch& perch : perches.perches) {
    // Directories without a name, or whose record did not parse, are left out here;
    // unrecorded_spools looks at the record-less ones.
    if (!perch.name || !perch.info) continue;
    PerchRow row{*perch.name, *perch.info, common::is_online(perch)};
    if (keep(row)) rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(),
            [](const PerchRow& a, const PerchRow& b) { return a.id < b.id; });
  return rows;
}

// Ids that reach a path or a printed command line are checked first.
std::expected<void, Error> check_id(std::string_view id) { return check_perch_id(id); }

// The perch has a directory (a record is not needed).
bool perch_dir_exists(std::string_view id) {
  // The error_code overload makes a path that cannot be examined count as missing instead of
  // throwing.
  const auto dir = common::perch_dir(id);
  std::error_code ec;
  return dir && fs::is_directory(*dir, ec);
}

// The perch id a command acts on: the one given, or the calling session's.
Result<std::string> target_perch(const std::optional<std::string>& given) {
  // A given id is checked and must have a directory. Without a given id the calling session's
  // perch is used, and finding none is the no_own_perch error.
  if (given) {
    if (auto checked = check_id(*given); !checked) return std::unexpected(checked.error());
    if (!perch_dir_exists(*given)) {
      return std::unexpected(perch_not_found(*given));
    }
    return *given;
  }
  auto own = calling_session_perch();
  if (!own) return std::unexpected(no_own_perch());
  return *own;
}

}  // namespace

std::vector<PerchRow> list_perch_rows(bool online_only) {
  return list_perch_rows(common::list_perches(), online_only);
}

std::vector<PerchRow> list_perch_rows(const common::PerchListing& perches, bool online_only) {
  return rows_where(perches, [&](const PerchRow& row) { return !online_only || row.online; });
}

bool is_working_perch(std::string_view id, PerchState state,
                      std::optional<std::string_view> self_id) {
  // Either test alone is enough to make a working perch: "foo-w3" in any state, or "bar" in state
  // working.
  if (!common::is_worker_perch(id) && state != PerchState::Working) return false;
  if (!self_id) return true;
  // For Self "foo", "foo-w3" belongs to it but "foobar-w1" does not, since it does not start with
  // "foo-w"; a working perch named "bar" is dropped once a Self is given.
  const std::string prefix = std::string(*self_id) + "-w";
  return id.starts_with(prefix);
}

std::vector<PerchRow> working_perch_rows(std::optional<std::string_view> self_id) {
  return rows_where(common::list_perches(), [&](const PerchRow& row) {
    return is_working_perch(row.id, row.info.state, self_id);
  });
}

std::string shell_word(std::string_view word) {
  // An empty word is never plain, so it comes out as '' and stays one argument.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '@' || c == '+' || c == '=' || c == ',';
  });
  if (plain) return std::string(word);
  std::string out = "'";
  for (const char c : word) {
    // Each quote closes the quoted run, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::vector<UnrecordedSpool> unrecorded_spools() {
  // Without a vurnery directory there is nothing to walk, so no listing is taken.
  if (!common::existing_vurnery_dir()) return {};
  return unrecorded_spools(common::list_perches());
}

std::vector<UnrecordedSpool> unrecorded_spools(const common::PerchListing& perches) {
  std::vector<UnrecordedSpool> found;
  for (const common::ListedPerch& perch : perches.perches) {
    // Perches with a parsed record are the table's rows, not unrecorded spools.
    if (!perch.name || perch.info) continue;
    // A directory whose info.json exists but did not parse is skipped as well, so only directories
    // with no record file at all are reported.
    if (util::exists(common::info_path(perch.dir))) continue;
    if (!util::exists(common::spool_path(perch.dir))) continue;
    // Counted against the perch directory's parent; a count that failed or is zero leaves the id
    // out.
    const auto waiting = common::pending_count(*perch.name, perch.dir.parent_path());
    if (waiting && *waiting > 0) found.push_back({*perch.name, *waiting});
  }
  std::sort(found.begin(), found.end(),
            [](const UnrecordedSpool& a, const UnrecordedSpool& b) { return a.id < b.id; });
  return found;
}

std::string render_perch_table(const std::vector<PerchRow>& rows,
                               const std::vector<UnrecordedSpool>& unrecorded) {
  std::vector<std::pair<std::string, std::vector<std::string>>> by_id;
  for (const PerchRow& row : rows) {
    by_id.push_back({row.id,
                     {row.id, std::string(common::perch_state_json(row.info.state)),
                      row.online ? "yes" : "no", pid_text(row.info.pid),
                      row.info.session_id.empty() ? "-" : row.info.session_id, row.info.started}});
  }
  for (const UnrecordedSpool& spool : unrecorded) {
    // Dashes fill the columns that a spool without a record has no value for.
    by_id.push_back({spool.id, {spool.id, "(no record)", "no", "-", "-", "-"}});
  }
  // The sort is stable, so for an id present both in rows and in unrecorded, the record row stays
  // above the spool row, because rows were added first.
  std::stable_sort(by_id.begin(), by_id.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::vector<std::string>> lines;
  lines.push_back({"ID", "STATE", "ONLINE", "PID", "SESSION", "STARTED"});
  for (auto& [id, line] : by_id) lines.push_back(std::move(line));
  std::string out = util::render_text_table(lines);
  // These notes follow the order of unrecorded as given; the ids are shell-quoted so the suggested
  // commands can be pasted.
  for (const UnrecordedSpool& spool : unrecorded) {
    out += fmt::format(
        "{}: no perch record; {} message(s) wait in its spool until `vurn setup {}` or `vurn "
        "poll {}` registers it\n",
        spool.id, spool.waiting, shell_word(spool.id), shell_word(spool.id));
  }
  return out;
}

std::optional<std::string> calling_session_perch() {
  // An empty session variable counts as unset, and the process-tree lookup is used instead.
  if (const auto sid = util::env_nonempty(common::SESSION_ID_ENV)) {
    // Falls back to the process tree itself when no record names the session.
    return common::find_perch_by_session(*sid);
  }
  return common::find_perch_by_parent_pid();
}

std::string poll_command_line(std::string_view id, std::optional<PerchState> state) {
  // With no state, or a state other than Live or Psyche, neither flag is added.
  const bool live = state == PerchState::Live;
  const bool psyche = state == PerchState::Psyche;
  std::string line = "vurn";
  for (const std::string& arg : handoff_argv(id, live, psyche)) line += " " + shell_word(arg);
  return line;
}

std::vector<std::string> reboot_lines(const StopReport& report, std::optional<PerchState> state) {
  std::vector<std::string> lines;
  lines.push_back(describe_stop(report));
  lines.push_back("register it again with: " + poll_command_line(report.id, state));
  if (state == PerchState::Live) {
    // A revive refuses while the Psyche wrapper runs, so the stop comes first.
    lines.push_back("for a full restart of the live agent, Psyche included: vurn live stop " +
                    shell_word(report.id) + " && vurn live revive " + shell_word(report.id));
  }
  return lines;
}

CommandResult run_list(const cli::List& command) {
  // A vurnery directory that cannot be resolved ends the command before any walk.
  if (const auto root = common::vurnery_dir(); !root) return path_failure(root.error());
  // One walk over the perch directories serves both parts of the listing.
  const auto perches = common::list_perches();
  const auto rows = list_perch_rows(perches, command.online);
  // Messages for an id nobody registered are shown too: they are not online.
  const auto unrecorded =
      command.online ? std::vector<UnrecordedSpool>{} : unrecorded_spools(perches);
  if (rows.empty() && unrecorded.empty()) {
    (void)util::write_line(stdout, command.online ? "no online perches" : "no perches");
    return 0;
  }
  (void)util::write_stream(stdout, render_perch_table(rows, unrecorded));
  return 0;
}

CommandResult run_whoami(const cli::Whoami&) {
  if (const auto root = common::vurnery_dir(); !root) return path_failure(root.error());
  const auto id = calling_session_perch();
  if (!id) return std::unexpected(no_own_perch());
  (void)util::write_line(stdout, *id);
  return 0;
}

CommandResult run_stop(const cli::Stop& command) {
  // Argument errors are reported before the vurnery directory is resolved, so a bad call fails as
  // usage even without a data home.
  if (command.all && command.id) {
    return refuse(ErrorKind::usage, "stop takes a perch id or --all, not both");
  }
  if (command.id) {
    if (auto checked = check_id(*command.id); !checked) return std::unexpected(checked.error());
  }
  if (const auto root = common::vurnery_dir(); !root) return path_failure(root.error());
  if (command.all) {
    auto perches = common::enumerate_perches();
    if (perches.empty()) {
      (void)util::write_line(stdout, "no perches to stop");
      return 0;
    }
    std::sort(perches.begin(), perches.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t failed = 0;
    // Every perch is stopped in id order, even after a failure. If 1 of 3 fails, all three reports
    // print and the command ends with "stop: 1 of 3 perches could not be taken out of service".
    for (const auto& entry : perches) {
      const StopReport report = stop_perch(entry.first);
      failed += report.failure ? 1 : 0;
      (void)util::write_line(stdout, describe_stop(report));
    }
    if (failed > 0) {
      return refuse(ErrorKind::failed,
                    fmt::format("stop: {} of {} perches could not be taken out of service", failed,
                                perches.size()));
    }
    return 0;
  }
  const auto id = target_perch(command.id);
  if (!id) return std::unexpected(id.error());
  const StopReport report = stop_perch(*id);
  // A failed stop's description becomes the error line instead of going to standard output.
  if (report.failure) return refuse(ErrorKind::failed, describe_stop(report));
  (void)util::write_line(stdout, describe_stop(report));
  return 0;
}

CommandResult run_list_working(const cli::ListWorking& command) {
  if (command.self_id) {
    if (auto checked = check_id(*command.self_id); !checked)
      return std::unexpected(checked.error());
  }
  if (const auto root = common::vurnery_dir(); !root) return path_failure(root.error());
  const auto self =
      command.self_id ? std::optional<std::string_view>(*command.self_id) : std::nullopt;
  // Without a Self id every working perch is listed, whichever Self it belongs to.
  const auto rows = working_perch_rows(self);
  if (rows.empty()) {
    (void)util::write_line(
        stdout, self ? fmt::format("no working perches of {}", *self) : "no working perches");
    return 0;
  }
  (void)util::write_stream(stdout, render_perch_table(rows));
  return 0;
}

CommandResult run_reboot(const cli::Reboot& command) {
  if (command.id) {
    if (auto checked = check_id(*command.id); !checked) return std::unexpected(checked.error());
  }
  if (const auto root = common::vurnery_dir(); !root) return path_failure(root.error());
  const auto id = target_perch(command.id);
  if (!id) return std::unexpected(id.error());
  // Read before the stop: the state picks the flags of the new poll.
  const auto dir = common::perch_dir(*id);
  // A missing directory or an unreadable record gives no state, and the suggested poll line then
  // carries no flag.
  const auto info = dir ? common::read_info(*dir) : std::nullopt;
  const auto state = info ? std::optional<PerchState>(info->state) : std::nullopt;
  // The reboot lines are printed only after a successful stop; a failure prints nothing on
  // standard output.
  const StopReport report = stop_perch(*id);
  if (report.failure) return refuse(ErrorKind::failed, describe_stop(report));
  for (const std::string& line : reboot_lines(report, state)) (void)util::write_line(stdout, line);
  return 0;
}

CommandResult run_kwt_setup(const cli::KwtSetup&) {
  // Always refused as a usage error, whatever the arguments.
  return refuse(ErrorKind::usage, "kwt-setup is not supported by this build");
}

}  // namespace vurn
