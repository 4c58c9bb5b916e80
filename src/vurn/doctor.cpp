#include "vurn/doctor.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "msg/registry.h"
#include "msg/spool.h"
#include "store/perches.h"
#include "store/read_caps.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "util/fs.h"
#include "util/net.h"
#include "util/path.h"
#include "util/process_tree.h"
#include "util/unique_suffix.h"
#include "vurn/perch_commands.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
namespace sql = util::sqlite;

struct RegistryRow {
  std::string id;
  std::string address;
  /// Nothing when the stored value is no unsigned 32-bit number.
  std::optional<std::uint32_t> pid;
};

// Every row of the registry; empty when there is no registry file.
std::vector<RegistryRow> registry_rows(const fs::path& vurnery) {
  std::vector<RegistryRow> rows;
  if (!util::exists(common::registry_path(vurnery))) return rows;
  auto db = common::registry_open(vurnery);
  if (!db) return rows;
  auto stmt = db->prepare("SELECT id, address, pid FROM agents ORDER BY id");
  if (!stmt) return rows;
  for (;;) {
    auto more = stmt->step();
    if (!more || !*more) break;
    RegistryRow row{stmt->column_text(0), stmt->column_text(1), std::nullopt};
    if (auto pid = stmt->get_int64(2); pid && *pid >= 0 && *pid <= 0xFFFFFFFFll) {
      row.pid = static_cast<std::uint32_t>(*pid);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A row is stale when its process is gone and nothing answers on its
// address. The process is asked first, so a running listener is never
// disturbed by a test connection.
std::optional<std::string> stale_reason(const RegistryRow& row) {
  if (row.pid && util::is_process_alive(*row.pid)) return std::nullopt;
  auto conn = util::connect_to(row.address, std::chrono::milliseconds(500));
  if (conn) return std::nullopt;
  const std::string who = row.pid ? fmt::format("pid {} is not running", *row.pid)
                                  : std::string("its pid is not a process id");
  return fmt::format("{}, {} refuses connections", who, row.address);
}

// True when something stands at `p` itself (a link counts, whatever it names).
bool stands(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Why a file that exists was refused, for people.
std::string refusal_text(std::string_view name, const std::error_code& ec, std::size_t cap = 0) {
  if (ec == util::FileFault::link) return fmt::format("{} is a symbolic link", name);
  if (ec == util::FileFault::over_cap)
    return fmt::format("{} is larger than its {} KiB cap", name, cap / common::KiB);
  if (ec == util::FileFault::not_regular) return fmt::format("{} is not a regular file", name);
  return fmt::format("{} cannot be read: {}", name, ec.message());
}

// Why the directory's `info.json` cannot be taken as a record; nothing when it
// can or there is none. A record that does not parse is read twice a moment
// apart: records are rewritten in place, so one read may catch another
// process half way through a write.
std::optional<std::string> record_problem(const fs::path& dir) {
  const fs::path record = common::info_path(dir);
  const auto problem = [&]() -> std::optional<std::string> {
    if (!stands(record)) return std::nullopt;
    const auto text = util::read_file(record, common::PERCH_RECORD_CAP);
    if (!text) return refusal_text("info.json", text.error(), common::PERCH_RECORD_CAP);
    if (common::read_info(dir)) return std::nullopt;
    return std::string("info.json does not parse");
  };
  if (!problem()) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return problem();
}

// The files of a perch directory that are not what their name says: a link
// (never followed) or no regular file. `info.json` is the record check's.
std::vector<std::string> damaged_files(const fs::path& dir) {
  std::vector<std::string> found;
  for (const fs::path& file : common::perch_file_paths(dir)) {
    if (file == common::info_path(dir)) continue;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(file, ec);
    if (ec || !fs::exists(st) || fs::is_regular_file(st)) continue;
    const std::string name = util::to_utf8(file.filename());
    found.push_back(refusal_text(
        name, fs::is_symlink(st) ? util::FileFault::link : util::FileFault::not_regular));
  }
  return found;
}

std::vector<fs::path> perch_dirs(const fs::path& vurnery) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  fs::directory_iterator it(vurnery, ec);
  if (ec) return dirs;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !type_ec) dirs.push_back(it->path());
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

std::string_view kind_text(DoctorFinding::Kind kind) {
  switch (kind) {
    case DoctorFinding::Kind::stale_registry_row: return "stale registry row";
    case DoctorFinding::Kind::malformed_record: return "malformed perch record";
    case DoctorFinding::Kind::dead_ready_perch: return "ready perch with a dead pid";
    case DoctorFinding::Kind::unwritable_directory: return "directory not writable";
    case DoctorFinding::Kind::unusable_vurnery: return "unusable vurnery directory";
    case DoctorFinding::Kind::unusable_registry: return "unusable registry";
    case DoctorFinding::Kind::unusable_spool: return "unusable spool";
    case DoctorFinding::Kind::damaged_perch_file: return "damaged perch file";
    case DoctorFinding::Kind::unrecorded_spool: return "messages for an unregistered id";
  }
  return "problem";
}

std::string_view fix_text(DoctorFinding::Fix fix) {
  switch (fix) {
    case DoctorFinding::Fix::none: return "";
    case DoctorFinding::Fix::removed: return "removed ";
    case DoctorFinding::Fix::set_aside: return "set aside ";
  }
  return "";
}

// Undelivered messages in a perch directory's spool: their number, or
// nothing when there is a spool that cannot be read (which may hold some).
// A directory without a spool file holds none.
std::optional<std::int64_t> undelivered(const fs::path& dir, const fs::path& vurnery) {
  if (!util::exists(common::spool_path(dir))) return 0;
  const std::string id = util::to_utf8(dir.filename());
  auto n = common::pending_count(id, vurnery);
  if (!n) return std::nullopt;
  return *n;
}

// The findings `--fix` removes; the others need a person.
bool removable(DoctorFinding::Kind kind) {
  return kind == DoctorFinding::Kind::stale_registry_row ||
         kind == DoctorFinding::Kind::malformed_record;
}

// Why a new file cannot be made in `dir`; nothing when one can. The probe
// file is removed again at once.
std::optional<std::string> write_problem(const fs::path& dir) {
  const fs::path probe = common::probe_path(dir, util::unique_suffix());
  if (auto w = util::write_file(probe, "probe"); !w) return w.error().message();
  std::error_code ec;
  fs::remove(probe, ec);
  return std::nullopt;
}

// Why the SQLite database at `file` cannot be read; nothing when it can. The
// file is neither created nor changed.
std::optional<std::string> database_problem(const fs::path& file) {
  auto db = sql::Connection::open(file, sql::open_readwrite | sql::open_nofollow);
  if (!db) return db.error().message;
  if (auto r = db->exec("PRAGMA busy_timeout=5000"); !r) return r.error().message;
  // The first read of the file is where SQLite finds it is no database.
  auto n = db->query_row("SELECT count(*) FROM sqlite_master", {},
                         [](const sql::Statement& s) { return s.get_int64(0); });
  if (!n) return n.error().message;
  return std::nullopt;
}

// The problems of the data home itself: a home or vurnery directory that
// takes no file, a vurnery that is missing or no directory, a registry that is
// no database. False when there is no vurnery directory to look into.
bool check_home(const fs::path& home, const common::PathResult& vurnery,
                std::vector<DoctorFinding>& findings) {
  using Kind = DoctorFinding::Kind;
  if (auto why = write_problem(home)) {
    findings.push_back({Kind::unwritable_directory, util::to_utf8(home), *why});
  }
  if (!vurnery) {
    findings.push_back({Kind::unusable_vurnery, util::to_utf8(common::vurnery_path(home)),
                        vurnery.error().message});
    return false;
  }
  std::error_code ec;
  if (!fs::is_directory(*vurnery, ec)) {
    findings.push_back({Kind::unusable_vurnery, util::to_utf8(*vurnery),
                        ec ? ec.message() : std::string("it is not a directory")});
    return false;
  }
  if (auto why = write_problem(*vurnery)) {
    findings.push_back({Kind::unwritable_directory, util::to_utf8(*vurnery), *why});
  }
  const fs::path registry = common::registry_path(*vurnery);
  if (util::exists(registry)) {
    if (auto why = database_problem(registry)) {
      findings.push_back({Kind::unusable_registry, util::to_utf8(registry), *why});
    }
  }
  return true;
}

}  // namespace

std::expected<DoctorReport, common::PathError> doctor_checks(bool fix) {
  DoctorReport report;
  const auto home = common::vorq_home();
  if (!home) return std::unexpected(home.error());
  report.data_home = util::to_utf8(*home);
  const auto found = common::vurnery_dir();
  if (!check_home(*home, found, report.findings)) return report;
  const fs::path& vurnery = *found;

  for (const auto& [id, info] : common::enumerate_perches()) {
    ++report.perches;
    if (common::is_perch_online(id)) ++report.online;
    const auto pid = info.pid.as_number();
    if (auto ready = common::ready_file(id);
        pid && ready && util::exists(*ready) && !util::is_process_alive(*pid)) {
      report.findings.push_back(
          {DoctorFinding::Kind::dead_ready_perch, id,
           fmt::format("pid {} is not running, so nobody listens; `vurn poll {}` takes the perch "
                       "up again",
                       *pid, id)});
    }
  }

  const auto rows = registry_rows(vurnery);
  report.registry_rows = rows.size();
  for (const RegistryRow& row : rows) {
    const auto why = stale_reason(row);
    if (!why) continue;
    DoctorFinding finding{DoctorFinding::Kind::stale_registry_row, row.id, *why};
    if (fix && common::unregister(row.id, vurnery)) finding.fix = DoctorFinding::Fix::removed;
    report.findings.push_back(std::move(finding));
  }

  for (const fs::path& dir : perch_dirs(vurnery)) {
    const fs::path spool = common::spool_path(dir);
    if (!util::exists(spool)) continue;
    if (auto why = database_problem(spool)) {
      report.findings.push_back(
          {DoctorFinding::Kind::unusable_spool, util::to_utf8(dir.filename()), *why});
    }
  }

  // Before the records that --fix sets aside: such a directory has a record
  // in this run.
  for (const UnrecordedSpool& spool : unrecorded_spools()) {
    report.findings.push_back(
        {DoctorFinding::Kind::unrecorded_spool, spool.id,
         fmt::format("no perch record, {} undelivered message(s) in its spool; `vurn setup {}` or "
                     "`vurn poll {}` registers it",
                     spool.waiting, shell_word(spool.id), shell_word(spool.id))});
  }

  for (const fs::path& dir : perch_dirs(vurnery)) {
    for (std::string& why : damaged_files(dir)) {
      report.findings.push_back({DoctorFinding::Kind::damaged_perch_file,
                                 util::to_utf8(dir.filename()),
                                 why + "; it is neither read nor written through"});
    }
  }

  for (const fs::path& dir : perch_dirs(vurnery)) {
    auto why = record_problem(dir);
    if (!why) continue;
    DoctorFinding finding{DoctorFinding::Kind::malformed_record, util::to_utf8(dir.filename()),
                          std::move(*why)};
    // The messages of a perch outlive a broken record: such a directory is
    // never removed, only its record is set aside.
    const auto waiting = undelivered(dir, vurnery);
    if (!waiting) {
      finding.detail += "; its spool cannot be read and may hold undelivered messages";
    } else if (*waiting > 0) {
      finding.detail += fmt::format("; its spool holds {} undelivered message(s)", *waiting);
    }
    if (fix) {
      std::error_code ec;
      if (waiting == 0) {
        fs::remove_all(dir, ec);
        if (!ec) finding.fix = DoctorFinding::Fix::removed;
      } else {
        const fs::path aside = common::set_aside_info_path(dir);
        fs::rename(common::info_path(dir), aside, ec);
        if (!ec) {
          finding.fix = DoctorFinding::Fix::set_aside;
          finding.detail += "; the record was renamed to " + util::to_utf8(aside.filename()) +
                            " and the spool kept";
        }
      }
    }
    report.findings.push_back(std::move(finding));
  }
  return report;
}

std::string render_doctor(const DoctorReport& report, bool fix) {
  std::string out = fmt::format("data home: {}\n", report.data_home);
  out += fmt::format("perches: {} ({} online)\n", report.perches, report.online);
  out += fmt::format("registry rows: {}\n", report.registry_rows);
  std::size_t left = 0;
  std::size_t removable_left = 0;
  for (const DoctorFinding& f : report.findings) {
    out += fmt::format("{}{}: {} ({})\n", fix_text(f.fix), kind_text(f.kind), f.id, f.detail);
    if (f.fix != DoctorFinding::Fix::none) continue;
    ++left;
    if (removable(f.kind)) ++removable_left;
  }
  if (report.findings.empty()) {
    out += "no problems found\n";
  } else if (left == 0) {
    out += fmt::format("{} problem(s) fixed\n", report.findings.size());
  } else if (fix) {
    out += fmt::format("{} problem(s) could not be removed\n", left);
  } else if (removable_left == left) {
    out += fmt::format(
        "{} problem(s) found; \"vurn doctor --fix\" removes stale registry rows "
        "and unreadable records\n",
        left);
  } else {
    out += fmt::format("{} problem(s) found; \"vurn doctor --fix\" removes {} of them\n", left,
                       removable_left);
  }
  return out;
}

int doctor_exit_code(const DoctorReport& report) {
  return std::any_of(report.findings.begin(), report.findings.end(),
                     [](const DoctorFinding& f) { return f.fix == DoctorFinding::Fix::none; })
             ? 1
             : 0;
}

CommandResult run_doctor(const cli::Doctor& command) {
  const auto report = doctor_checks(command.fix);
  if (!report) return path_failure(report.error());
  const std::string text = render_doctor(*report, command.fix);
  (void)util::write_stream(stdout, text);
  return doctor_exit_code(*report);
}

}  // namespace vurn
