/*
 * Resolves where the system's files live: the data home, the subdirectories below it and the files
 * of each perch. Functions returning PathResult create the directories they name and pass any
 * earlier error through unchanged. Functions returning a plain fs::path only join names and touch
 * nothing on disk. A perch's files sit in a directory named by its id under the vurnery directory;
 * the vurnery directory is created on demand, but the perch's own directory is not.
 */
#include "store/vurnery.h"

#include "store/env_names.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/utf8.h"

namespace vurn::common {
namespace {

std::unexpected<PathError> failure(std::string_view message, std::error_code error) {
  return std::unexpected(PathError{std::string(message) + ": " + error.message(), error});
}

std::expected<void, PathError> ensure_dir(const fs::path& dir, std::string_view message) {
  std::error_code ec;
  // exists also reports false when the check itself fails, so such a path still gets a creation
  // attempt.
  if (fs::exists(dir, ec)) return {};
  fs::create_directories(dir, ec);
  if (!ec) return {};
  // Another process may have created it at the same moment.
  std::error_code again;
  if (fs::exists(dir, again)) return {};
  // The error reported is the creation's, not the second check's.
  return failure(message, ec);
}

PathResult home_subdir(std::initializer_list<const char*> names, std::string_view message) {
  auto dir = vorq_home();
  if (!dir) return dir;
  // Names are joined in order, so {"psyches", "tracked"} gives home/psyches/tracked, and the whole
  // chain is created at once.
  for (const char* n : names) *dir /= n;
  if (auto made = ensure_dir(*dir, message); !made) return std::unexpected(made.error());
  return dir;
}

fs::path last_commune_epoch_in(const fs::path& perch_dir) {
  return perch_dir / ".last-commune-epoch";
}
fs::path more_done_in(const fs::path& perch_dir) { return perch_dir / ".more-done"; }

}  // namespace

PathResult file_in(PathResult dir, std::string_view name) {
  // An error passes through untouched; on success only the name is added and no file is created.
  if (dir) *dir /= util::u8path(name);
  return dir;
}

// file maps a perch directory to one of its files, such as info_path; the vurnery directory gets
// created, the perch's own directory does not.
PathResult perch_file(std::string_view id, fs::path (*file)(const fs::path&)) {
  auto dir = perch_dir(id);
  if (dir) *dir = file(*dir);
  return dir;
}

PathResult platform_default() {
  return platform_default([](const char* name) { return util::env_utf8(name); });
}

std::optional<fs::path> data_home_of(std::span<const std::string> environment) {
  const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
    const std::string_view wanted(name);
    for (const std::string& entry : environment) {
      // Searching from index 1 keeps a leading '=' in the key, so the entry "=X=v" has key "=X"
      // and value "v" instead of an empty key.
      const std::size_t eq = entry.find('=', 1);
      if (eq == std::string::npos ||
          !util::env_key_eq(std::string_view(entry).substr(0, eq), wanted))
        continue;
      std::string value = entry.substr(eq + 1);
      // The first matching entry decides: a value that is not UTF-8 gives nothing rather than a
      // later entry's value.
      if (!util::valid_utf8(value)) return std::nullopt;
      return value;
    }
    return std::nullopt;
  };
  // An empty VORQ_HOME counts as unset and falls through to the platform default, which reads the
  // same given environment. Nothing is created here.
  if (auto v = env("VORQ_HOME"); v && !v->empty()) return util::u8path(*v);
  auto home = platform_default(env);
  if (!home) return std::nullopt;
  return *home;
}

PathResult vorq_home() {
  // A non-empty data-home variable wins over the platform default, and whichever home is chosen
  // gets created.
  if (auto v = util::env_nonempty(DATA_HOME_ENV)) {
    fs::path home = util::u8path(*v);
    if (auto made = ensure_dir(home, "Failed to create VORQ_HOME directory"); !made) {
      return std::unexpected(made.error());
    }
    return home;
  }
  auto home = platform_default();
  if (!home) return home;
  if (auto made = ensure_dir(*home, "Failed to create vorq home directory"); !made) {
    return std::unexpected(made.error());
  }
  return home;
}

constexpr const char* kVurnery = "vurnery";

PathResult vurnery_dir() { return home_subdir({kVurnery}, "Failed to create vurnery directory"); }
std::optional<fs::path> existing_vurnery_dir() {
  // The same choice of data home as vorq_home, without creating it.
  fs::path dir;
  if (const auto v = util::env_nonempty(DATA_HOME_ENV)) {
    dir = util::u8path(*v);
  } else if (auto fallback = platform_default()) {
    dir = std::move(*fallback);
  } else {
    return std::nullopt;
  }
  dir = vurnery_path(dir);
  std::error_code ec;
  // A missing path, a path that is not a directory and a failed check all give nothing.
  if (!fs::is_directory(dir, ec) || ec) return std::nullopt;
  return dir;
}
PathResult psyche_dir() {
  return home_subdir({"psyches", "tracked"}, "Failed to create psyche directory");
}
// Creates home/psyches/work and then the self_id directory inside it, and both steps fail with the
// same message.
PathResult psyche_work_dir(std::string_view self_id) {
  auto dir = home_subdir({"psyches", "work"}, "Failed to create psyche work directory");
  if (!dir) return dir;
  *dir /= util::u8path(self_id);
  if (auto made = ensure_dir(*dir, "Failed to create psyche work directory"); !made) {
    return std::unexpected(made.error());
  }
  return dir;
}
PathResult status_dir() { return home_subdir({"status"}, "Failed to create status directory"); }
PathResult bin_dir() { return home_subdir({"bin"}, "Failed to create bin dir"); }
PathResult pulse_dir() { return home_subdir({"pulses"}, "Failed to create pulse directory"); }

fs::path vurnery_path(const fs::path& home) { return home / kVurnery; }
fs::path registry_path(const fs::path& vurnery) { return vurnery / ".registry"; }
// Finding the path creates the vurnery directory as a side effect, but not the cache file.
PathResult session_cache_path() {
  auto root = vurnery_dir();
  if (root) *root /= ".session-cache";
  return root;
}

fs::path info_path(const fs::path& perch_dir) { return perch_dir / "info.json"; }
fs::path ready_path(const fs::path& perch_dir) { return perch_dir / "ready"; }
fs::path spool_path(const fs::path& perch_dir) { return perch_dir / "spool.db"; }
fs::path has_messages_path(const fs::path& perch_dir) { return perch_dir / ".has-messages"; }
fs::path poison_path(const fs::path& perch_dir) { return perch_dir / "poison"; }
fs::path idle_ready_path(const fs::path& perch_dir) { return perch_dir / ".idle-ready"; }
fs::path inbox_path(const fs::path& perch_dir) { return perch_dir / "inbox"; }
fs::path set_aside_info_path(const fs::path& perch_dir) { return perch_dir / "info.json.bad"; }

PathResult perch_dir(std::string_view id) {
  auto dir = vurnery_dir();
  if (dir) *dir /= util::u8path(id);
  return dir;
}
PathResult info_file(std::string_view id) { return perch_file(id, info_path); }
PathResult ready_file(std::string_view id) { return perch_file(id, ready_path); }
PathResult last_commune_epoch_path(std::string_view id) {
  return perch_file(id, last_commune_epoch_in);
}

PathResult pulse_file(std::string_view self_id) {
  return file_in(pulse_dir(), std::string(self_id) + ".json");
}
PathResult more_done_file(std::string_view psyche_id) {
  return perch_file(psyche_id, more_done_in);
}

fs::path wrapper_log_path(const fs::path& perch_dir) { return perch_dir / "wrapper.log"; }
fs::path wrapper_state_path(const fs::path& perch_dir) { return perch_dir / "wrapper-state.json"; }
fs::path spine_log_path(const fs::path& perch_dir) { return perch_dir / "spine.log"; }
fs::path touch_log_path(const fs::path& perch_dir) { return perch_dir / "touch.log"; }

// Twelve paths; inbox and info.json.bad are not among them.
std::vector<fs::path> perch_file_paths(const fs::path& perch_dir) {
  return {info_path(perch_dir),
          ready_path(perch_dir),
          spool_path(perch_dir),
          has_messages_path(perch_dir),
          poison_path(perch_dir),
          idle_ready_path(perch_dir),
          last_commune_epoch_in(perch_dir),
          more_done_in(perch_dir),
          wrapper_state_path(perch_dir),
          wrapper_log_path(perch_dir),
          spine_log_path(perch_dir),
          touch_log_path(perch_dir)};
}

PathResult psyche_status_file(std::string_view self_id) {
  return file_in(status_dir(), std::string(self_id) + ".json");
}
// The pid file sits in the vurnery directory itself, beside the perch directories rather than
// inside one.
PathResult wrapper_pid_file(std::string_view self_id) {
  return file_in(vurnery_dir(), ".psyche-wrapper-" + std::string(self_id) + ".pid");
}
// Takes the vurnery directory as given and creates nothing; each id gets its own lock file name.
fs::path live_start_lock_path(const fs::path& vurnery, std::string_view id) {
  return vurnery / util::u8path(".live-start-" + std::string(id) + ".lock");
}
fs::path spine_start_lock_path(const fs::path& vurnery, std::string_view id) {
  return vurnery / util::u8path(".spine-start-" + std::string(id) + ".lock");
}

fs::path alarm_lock_path(const fs::path& alarm_file) {
  fs::path lock = alarm_file;
  // += extends the file name instead of adding a path level, so a/b.txt gives a/b.txt.lock.
  lock += ".lock";
  return lock;
}
fs::path dorvel_path(const fs::path& bin) { return bin / "dorvel.exe"; }
fs::path probe_path(const fs::path& dir, std::string_view suffix) {
  return dir / util::u8path(".doctor-probe-" + std::string(suffix));
}

}  // namespace vurn::common
