/*
 * Picks a session id from the argument or the environment, and refuses any id that could not match
 * a record field exactly. It then walks the vurnery's directories and takes down each perch whose
 * raw record text holds the `"session_id":"<sid>"` pair. Directory paths are gathered before
 * anything is removed. Each matching record is then parsed to choose between skipping it (Psyche),
 * removing it whole (working, or unparsable), or soft-stopping it. Afterwards the ready file is
 * checked to tell whether the perch is still in service.
 */
#include "hooks/session_cleanup.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "msg/perch_stop.h"
#include "store/env_names.h"
#include "store/perches.h"
#include "store/read_caps.h"
#include "store/session_lookup.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/utf8.h"

namespace vurn::hooks {
namespace {

namespace fs = std::filesystem;
using common::PerchState;

std::optional<std::string> chosen_session_id(const std::optional<std::string>& given) {
  // An explicit argument wins even when it is empty; the environment is read only when no argument
  // was given, and the empty fallback below is later refused by selects_perches.
  if (given) return given;
  if (!util::env_present(common::SESSION_ID_ENV)) return std::nullopt;
  // A value that is not valid Unicode counts as a malformed id.
  return util::env_utf8(common::SESSION_ID_ENV).value_or("");
}

}  // namespace

std::string session_match_text(std::string_view sid) {
  return "\"session_id\":\"" + std::string(sid) + "\"";
}

bool selects_perches(std::string_view sid) {
  // A quote or backslash would sit escaped in the record, so the raw pair could never hold it as
  // given; for example `a"b` is stored as `a\"b`.
  if (sid.empty() || !util::valid_utf8(sid)) return false;
  for (const char c : sid) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

void print_status_line(std::string_view symbol, std::string_view text) {
  std::string line = "\x1b[36m";
  line += symbol;
  line += ' ';
  line += text;
  line += "\x1b[0m\n";
  (void)util::write_stream(stderr, line);
}

std::vector<std::string> cleanup_session(const std::optional<std::string>& session_id) {
  std::vector<std::string> cleaned;
  const std::optional<std::string> sid = chosen_session_id(session_id);
  // Cleared before the id is checked, so an absent or refused id still empties the cache.
  common::clear_session_cache();
  if (!sid || !selects_perches(*sid)) return cleaned;
  const std::string match = session_match_text(*sid);

  const auto vurnery = common::existing_vurnery_dir();
  if (!vurnery) return cleaned;
  std::error_code ec;
  fs::directory_iterator it(*vurnery, ec);
  if (ec) return cleaned;
  // Collected first: removing directories while the listing runs may skip some.
  std::vector<fs::path> dirs;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) dirs.push_back(it->path());
  }

  for (const fs::path& dir : dirs) {
    const auto text = util::read_file(common::info_path(dir), common::PERCH_RECORD_CAP);
    // A record that cannot be read, or that lacks the exact pair, leaves its directory untouched.
    if (!text || text->find(match) == std::string::npos) continue;
    const std::string id = util::to_utf8(dir.filename());
    const std::optional<common::InfoJson> info = common::parse_info(*text);
    if (info && info->state == PerchState::Psyche) continue;
    // Only the perch's own listeners are ended, each through its release
    // first: a pid outlives its process and may have been given to another
    // program since.
    std::optional<std::string> failure;
    // A pid stored as text ends no listener; the listener failure, if any, takes precedence over
    // the removal check below.
    if (info && info->pid.as_number()) failure = end_perch_listeners(id).failure;
    // A record that does not parse is treated as a working perch, and its whole directory goes.
    if (!info || info->state == PerchState::Working) {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
      // A ready file that survives removal is what marks the perch as still in service.
      if (!failure && util::exists(common::ready_path(dir)))
        failure = "cannot remove " + util::to_utf8(dir);
    } else {
      common::soft_stop_perch(dir, id);
      if (!failure && util::exists(common::ready_path(dir)))
        failure = "cannot remove " + util::to_utf8(common::ready_path(dir));
    }
    print_status_line("\u2716", "CLEANED:" + id + " (session cleanup)");
    if (failure) {
      (void)util::write_line(stderr,
                             "vurn: cleanup-session: " + id + " is still in service: " + *failure);
    }
    // Listed and reported even when a failure was printed for it.
    cleaned.push_back(id);
  }
  return cleaned;
}

}  // namespace vurn::hooks
