#pragma once
/// The supervisor pair that watches Psyche wrappers from outside. The Spine
/// (`_spine-wrapper`, started by `live boot-spine`) keeps the Touch running
/// and acts on its reports; the Touch (`_touch-wrapper`) scans every live
/// Self's wrapper pid file and reports "PSYCHE_DEAD: <id>-psyche" to the Spine
/// when the process the file names is gone.
///
/// `live boot-spine` writes the Spine's record under the start lock
/// `.spine-start-<id>.lock` before it lets go, and the Spine waits for that
/// lock before it looks at its record, so the record has one writer and is
/// never read torn. Nothing registers a listener for the Spine: the reports
/// arrive through its spool. The Spine and the Touch append stamped lines to
/// `spine.log` and `touch.log` in their perch directories.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live/perch_process.h"
#include "store/error.h"

namespace vurn::live {

/// The marker a report starts with.
inline constexpr std::string_view PSYCHE_DEAD_MARKER = "PSYCHE_DEAD: ";
/// How often the Touch looks at the wrapper pid files.
inline constexpr std::chrono::seconds TOUCH_SCAN_PERIOD{5};
/// How often the Spine looks at its spool and at the Touch.
inline constexpr std::chrono::seconds SPINE_TICK{1};

/// The Psyche id of a report, bare or inside an `EVENT` envelope: the text
/// after the first "PSYCHE_DEAD: " up to a "<" or line feed, trimmed; only
/// when it is not empty and made of ASCII letters, digits, "-" and "_".
std::optional<std::string> extract_psyche_dead_id(std::string_view text);

/// What a Spine's id is followed by in its Touch's.
inline constexpr std::string_view TOUCH_SUFFIX = "-touch";
/// The Touch id of a Spine: "<spine_id>-touch".
std::string touch_id_of(std::string_view spine_id);

/// The Touch's scan and its memory of what it reported.
class TouchScanner {
 public:
  /// How the scan tells what a recorded pid runs (`check_psyche_wrapper`).
  using Check = std::function<WrapperCheck(std::uint32_t pid, std::string_view self_id)>;
  explicit TouchScanner(Check check = check_psyche_wrapper) : check_(std::move(check)) {}

  /// The Psyche ids of the live Selfs whose wrapper pid file names a process
  /// that is no longer their wrapper. A missing pid file (a wrapper that
  /// ended by itself or was stopped) is no death; a file rewritten while the
  /// scan looked (a hand-off) is read again; a running process that cannot
  /// be looked at just now counts as running; each dead pid is reported once.
  std::vector<std::string> scan();

 private:
  Check check_;
  std::map<std::string, std::uint32_t> reported_;
};

/// The `_spine-wrapper` loop: registers the Spine perch (state `spine`),
/// starts the Touch and starts it again only when it is gone, so one Touch
/// runs per Spine, and revives the agent of every reported Psyche whose perch
/// is still to run (its `ready` file) and whose Self is alive, with the
/// period its wrapper was seen running with (noted every tick) and recorded
/// in the agent's own repository (its Self record's `cwd`). Ends when its
/// `ready` file goes or a stop is requested, taking the Touch with it.
int run_spine(std::string_view spine_id, std::string_view touch_id,
              const std::filesystem::path& exe);

/// The `_touch-wrapper` loop: registers the Touch perch (state `touch`) and
/// sends the Spine one report per dead wrapper, scanning every
/// TOUCH_SCAN_PERIOD. Ends when its `ready` file goes, when the Spine is
/// gone, or when a stop is requested.
int run_touch(std::string_view spine_id, std::string_view touch_id);

struct SpineBoot {
  std::string spine_id;
  std::string touch_id;
  std::uint32_t pid = 0;
};

/// `live boot-spine <id>`: starts the Spine detached unless one runs for the
/// id already (then one line says so and nothing starts).
[[nodiscard]] Result<SpineBoot> boot_spine(std::string_view id, const std::filesystem::path& exe);

/// True when `pid` is a vurn process running `<mode> <spine_id> <touch_id>`
/// ("_spine-wrapper" or "_touch-wrapper": both are given the Spine's id
/// first, then its Touch's).
bool is_supervisor_of(std::uint32_t pid, std::string_view mode, std::string_view spine_id,
                      std::string_view touch_id);

}  // namespace vurn::live
