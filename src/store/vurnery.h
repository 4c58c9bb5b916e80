#pragma once
/// The data home and every path below it. Nothing is cached: each call reads
/// the environment afresh, and each directory getter creates its directory.
/// A path that cannot be had (no variable names the data home, a directory
/// that cannot be created) is an error value with a fixed message; nothing
/// here ends the process.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "store/id_validate.h"
#include "store/path_result.h"

namespace vurn::common {

namespace fs = std::filesystem;

/// The data home: VORQ_HOME, else the platform default. Created when missing.
[[nodiscard]] PathResult vorq_home();
/// The platform's default data home. Creates nothing.
/// Windows: %LOCALAPPDATA%\vorq, else %USERPROFILE%\AppData\Local\vorq.
/// Elsewhere: $XDG_DATA_HOME/vorq, else $HOME/.local/share/vorq.
[[nodiscard]] PathResult platform_default();

/// Looks a variable up in some environment: its value when it is set and
/// valid Unicode (the empty text included), nothing otherwise.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
/// The platform default as it is for an environment given by `env`.
[[nodiscard]] PathResult platform_default(const EnvLookup& env);
/// The data home of a process whose environment is `environment` ("NAME=value"
/// entries, names compared as `env_key_eq` does): the same rule as
/// `vorq_home`, which creates nothing here. Nothing when it names none.
std::optional<fs::path> data_home_of(std::span<const std::string> environment);

[[nodiscard]] PathResult vurnery_dir();
/// The vurnery directory when it already exists; creates nothing. Nothing as
/// well when no data home can be named. For the hooks, which touch nothing
/// when there is nothing to do.
std::optional<fs::path> existing_vurnery_dir();
[[nodiscard]] PathResult psyche_dir();
/// The working folder of Self `self_id`'s Psyche sessions, `psyches/work/<self_id>`
/// (created with its parents): a folder of its own, so that the Psyche's
/// conversations are not among those of the Self's project.
[[nodiscard]] PathResult psyche_work_dir(std::string_view self_id);
[[nodiscard]] PathResult status_dir();
[[nodiscard]] PathResult bin_dir();
[[nodiscard]] PathResult pulse_dir();

/// The vurnery directory of the data home `home` (not created).
fs::path vurnery_path(const fs::path& home);
/// The agent registry database `.registry` of a vurnery directory.
fs::path registry_path(const fs::path& vurnery);
/// The session cache `.session-cache` in the vurnery directory.
[[nodiscard]] PathResult session_cache_path();

/// The files of a given perch directory: the record `info.json`, the in-service
/// marker `ready`, the spool `spool.db` and its flag `.has-messages`, and what a
/// soft stop removes besides (`poison`, `.idle-ready`, the `inbox` folder).
fs::path info_path(const fs::path& perch_dir);
fs::path ready_path(const fs::path& perch_dir);
fs::path spool_path(const fs::path& perch_dir);
fs::path has_messages_path(const fs::path& perch_dir);
fs::path poison_path(const fs::path& perch_dir);
fs::path idle_ready_path(const fs::path& perch_dir);
fs::path inbox_path(const fs::path& perch_dir);
/// Where `doctor --fix` sets aside a record that does not parse: `info.json.bad`.
fs::path set_aside_info_path(const fs::path& perch_dir);

/// The directory of perch `id` below vurnery (not created).
[[nodiscard]] PathResult perch_dir(std::string_view id);
/// The file `file` names in perch `id`'s directory, or why the directory
/// cannot be had.
[[nodiscard]] PathResult perch_file(std::string_view id, fs::path (*file)(const fs::path&));
/// `name` below the directory a getter gave, or the getter's error.
[[nodiscard]] PathResult file_in(PathResult dir, std::string_view name);
[[nodiscard]] PathResult info_file(std::string_view id);
[[nodiscard]] PathResult ready_file(std::string_view id);
[[nodiscard]] PathResult last_commune_epoch_path(std::string_view id);
/// The alarm file of a Self: `pulses/<self_id>.json` (the pulses directory is
/// created when missing, the file is not).
[[nodiscard]] PathResult pulse_file(std::string_view self_id);
/// The idle sentinel `.more-done` in the directory of perch `psyche_id`.
[[nodiscard]] PathResult more_done_file(std::string_view psyche_id);

/// What the processes that run a perch keep in its directory: the Psyche
/// wrapper's log `wrapper.log` and hand-off record `wrapper-state.json`, the
/// supervisors' logs `spine.log` and `touch.log`.
fs::path wrapper_log_path(const fs::path& perch_dir);
fs::path wrapper_state_path(const fs::path& perch_dir);
fs::path spine_log_path(const fs::path& perch_dir);
fs::path touch_log_path(const fs::path& perch_dir);
/// Every file a perch directory may hold, by the names above (the `inbox`
/// folder aside): what stands there must be a regular file.
std::vector<fs::path> perch_file_paths(const fs::path& perch_dir);

/// The state of Self `self_id`'s Psyche session, `status/<self_id>.json` (the
/// status directory is created when missing, the file is not).
[[nodiscard]] PathResult psyche_status_file(std::string_view self_id);
/// The pid file `.psyche-wrapper-<self_id>.pid` of a Self's Psyche wrapper,
/// in the vurnery directory.
[[nodiscard]] PathResult wrapper_pid_file(std::string_view self_id);
/// The locks a start takes in a vurnery directory: `.live-start-<id>.lock`
/// for a live agent, `.spine-start-<id>.lock` for a Spine.
fs::path live_start_lock_path(const fs::path& vurnery, std::string_view id);
fs::path spine_start_lock_path(const fs::path& vurnery, std::string_view id);

/// The lock of an alarm file: its path with ".lock" appended.
fs::path alarm_lock_path(const fs::path& alarm_file);
/// The multiplexer executable `dorvel.exe` in a `bin` directory.
fs::path dorvel_path(const fs::path& bin);
/// A probe file `.doctor-probe-<suffix>` in `dir`, made to learn whether the
/// directory takes new files and removed at once.
fs::path probe_path(const fs::path& dir, std::string_view suffix);

}  // namespace vurn::common
