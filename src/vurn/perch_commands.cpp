#include "vurn/perch_commands.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/listener_process.h"
#include "common/perches.h"
#include "common/registry.h"
#include "common/session_lookup.h"
#include "common/vurnery.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/process.h"
#include "vurn/poll_events.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using common::PerchState;

void print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void print_line(std::string_view text) {
  print(stdout, text);
  print(stdout, "\n");
}

int fail(int code, std::string_view message) {
  print(stderr, fmt::format("vurn: {}\n", message));
  return code;
}

// Width of a text in columns: one per code point (continuation bytes skipped).
size_t display_width(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string pid_text(const common::PidValue& pid) {
  if (const auto n = pid.as_number()) return std::to_string(*n);
  return *pid.as_text();
}

// Every perch whose record parses and that `keep` accepts, sorted by id.
template <class Keep>
std::vector<PerchRow> rows_where(Keep keep) {
  std::vector<PerchRow> rows;
  for (auto& [id, info] : common::enumerate_perches()) {
    PerchRow row{id, std::move(info), common::is_perch_online(id)};
    if (keep(row)) rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(),
            [](const PerchRow& a, const PerchRow& b) { return a.id < b.id; });
  return rows;
}

// Ids that reach a path or a printed command line are checked first.
bool check_id(std::string_view id) {
  const auto checked = common::validate_perch_id(id);
  if (!checked) fail(2, checked.error().display());
  return checked.has_value();
}

bool perch_exists(std::string_view id) {
  const auto dir = common::perch_dir(id);
  std::error_code ec;
  return dir && fs::is_directory(*dir, ec);
}

// A word the shell passes through unchanged stays bare; anything else is
// single-quoted.
std::string shell_word(std::string_view word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.' || c == '@' || c == '+' || c == '=' || c == ',';
  });
  if (plain) return std::string(word);
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

// The perch id a command acts on: the one given, or the calling session's.
// Prints the error and sets `code` when there is none.
std::optional<std::string> target_perch(const std::optional<std::string>& given, int& code) {
  if (given) {
    if (!check_id(*given)) {
      code = 2;
      return std::nullopt;
    }
    if (!perch_exists(*given)) {
      code = fail(1, fmt::format("no perch named '{}'", *given));
      return std::nullopt;
    }
    return *given;
  }
  auto own = calling_session_perch();
  if (!own) {
    code = fail(1, "no perch belongs to this session");
    return std::nullopt;
  }
  return own;
}

StopReport stop_one(std::string_view id) {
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
  const bool has_registry = util::exists(vurnery / ".registry");
  const auto registered = has_registry ? common::lookup_pid(id, vurnery) : std::nullopt;
  if (registered && *registered != util::current_pid()) (void)common::unregister(id, vurnery);
  common::soft_stop_perch(dir, id);
  return report;
}

}  // namespace

std::vector<PerchRow> list_perch_rows(bool online_only) {
  return rows_where([&](const PerchRow& row) { return !online_only || row.online; });
}

bool is_working_perch(std::string_view id, PerchState state,
                      std::optional<std::string_view> self_id) {
  if (!common::is_worker_perch(id) && state != PerchState::Working) return false;
  if (!self_id) return true;
  const std::string prefix = std::string(*self_id) + "-w";
  return id.starts_with(prefix);
}

std::vector<PerchRow> working_perch_rows(std::optional<std::string_view> self_id) {
  return rows_where(
      [&](const PerchRow& row) { return is_working_perch(row.id, row.info.state, self_id); });
}

std::string render_perch_table(const std::vector<PerchRow>& rows) {
  using Line = std::array<std::string, 6>;
  std::vector<Line> lines;
  lines.push_back({"ID", "STATE", "ONLINE", "PID", "SESSION", "STARTED"});
  for (const PerchRow& row : rows) {
    lines.push_back({row.id, std::string(common::perch_state_json(row.info.state)),
                     row.online ? "yes" : "no", pid_text(row.info.pid),
                     row.info.session_id.empty() ? "-" : row.info.session_id, row.info.started});
  }
  std::array<size_t, 6> width{};
  for (const Line& line : lines) {
    for (size_t c = 0; c < line.size(); ++c) width[c] = std::max(width[c], display_width(line[c]));
  }
  std::string out;
  for (const Line& line : lines) {
    std::string text;
    for (size_t c = 0; c < line.size(); ++c) {
      text += line[c];
      if (c + 1 < line.size()) text.append(width[c] - display_width(line[c]) + 2, ' ');
    }
    // The last column may be empty; no blanks at the end of a line.
    text.erase(text.find_last_not_of(' ') + 1);
    out += text;
    out += '\n';
  }
  return out;
}

std::optional<std::string> calling_session_perch() {
  if (const auto sid = util::env_nonempty("VURN_SESSION_ID")) {
    // Falls back to the process tree itself when no record names the session.
    return common::find_perch_by_session(*sid);
  }
  return common::find_perch_by_parent_pid();
}

StopReport stop_perch(std::string_view id) { return stop_one(id); }

std::string describe_stop(const StopReport& report) {
  std::string line = "stopped " + report.id;
  std::vector<std::string> parts;
  for (const std::uint32_t pid : report.ended) parts.push_back(fmt::format("ended listener {}", pid));
  for (const std::string& why : report.left) parts.push_back("left running: " + why);
  for (size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? " (" : "; ") + parts[i];
  if (!parts.empty()) line += ")";
  return line;
}

std::string poll_command_line(std::string_view id, std::optional<PerchState> state) {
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
    lines.push_back("for a full restart of the live agent, Psyche included: vurn live revive " +
                    shell_word(report.id));
  }
  return lines;
}

CommandResult run_list(const cli::List& command) {
  if (const auto root = common::vurnery_dir(); !root) return path_failure(root.error());
  const auto rows = list_perch_rows(command.online);
  if (rows.empty()) {
    print_line(command.online ? "no online perches" : "no perches");
    return 0;
  }
  print(stdout, render_perch_table(rows));
  return 0;
}

CommandResult run_whoami(const cli::Whoami&) {
  if (const auto root = common::vurnery_dir(); !root) return path_failure(root.error());
  const auto id = calling_session_perch();
  if (!id) return fail(1, "no perch belongs to this session");
  print_line(*id);
  return 0;
}

CommandResult run_stop(const cli::Stop& command) {
  if (command.all && command.id) return fail(2, "stop takes a perch id or --all, not both");
  if (const auto root = common::vurnery_dir(); !root) return path_failure(root.error());
  if (command.all) {
    auto perches = common::enumerate_perches();
    if (perches.empty()) {
      print_line("no perches to stop");
      return 0;
    }
    std::sort(perches.begin(), perches.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& entry : perches) print_line(describe_stop(stop_one(entry.first)));
    return 0;
  }
  int code = 0;
  const auto id = target_perch(command.id, code);
  if (!id) return code;
  print_line(describe_stop(stop_perch(*id)));
  return 0;
}

CommandResult run_list_working(const cli::ListWorking& command) {
  if (command.self_id && !check_id(*command.self_id)) return 2;
  if (const auto root = common::vurnery_dir(); !root) return path_failure(root.error());
  const auto self = command.self_id ? std::optional<std::string_view>(*command.self_id)
                                    : std::nullopt;
  const auto rows = working_perch_rows(self);
  if (rows.empty()) {
    print_line(self ? fmt::format("no working perches of {}", *self) : "no working perches");
    return 0;
  }
  print(stdout, render_perch_table(rows));
  return 0;
}

CommandResult run_reboot(const cli::Reboot& command) {
  if (const auto root = common::vurnery_dir(); !root) return path_failure(root.error());
  int code = 0;
  const auto id = target_perch(command.id, code);
  if (!id) return code;
  // Read before the stop: the state picks the flags of the new poll.
  const auto dir = common::perch_dir(*id);
  const auto info = dir ? common::read_info(*dir) : std::nullopt;
  const auto state = info ? std::optional<PerchState>(info->state) : std::nullopt;
  for (const std::string& line : reboot_lines(stop_perch(*id), state)) print_line(line);
  return 0;
}

int run_kwt_setup(const cli::KwtSetup&) {
  return fail(2, "kwt-setup is not supported by this build");
}

}  // namespace vurn
