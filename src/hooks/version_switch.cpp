/*
 * Reads the running executable's path as P/V/N and finds the newest version folder beside V that
 * holds N and carries no removal mark. It points the environment file's VURN and LIVE lines at the
 * newer executable. It then copies the newer executable and hooks/hooks.json over the running
 * version's copies. switch_version collects the diagnostic lines in order. version_trampoline
 * feeds it the current executable with forward slashes and CLAUDE_ENV_FILE, writes the lines, and
 * swallows any exception. parse_version both checks that V is a version and ranks the sibling
 * folders.
 */
#include "hooks/version_switch.h"

#include <system_error>

#include "hooks/diagnostic.h"
#include "store/read_caps.h"
#include "store/vurnery.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/one_line.h"
#include "util/path.h"
#include "util/process.h"
#include "util/slashes.h"
#include "util/utf8.h"

namespace vurn::hooks {
namespace {

namespace fs = std::filesystem;

// One leading "+" is dropped. The check after each digit keeps the 64-bit sum below
// 0xFFFFFFFF*10+9, so it cannot wrap. For example, "4294967296" is refused at its last digit.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The cache layout of one executable path: P/V/N.
struct CachePlace {
  std::string plugin_dir;  // P
  std::string version;     // V
  std::string name;        // N
};

// For example, "/c/p/1.2.3/vurn" gives P "/c/p", V "1.2.3", N "vurn"; a path with fewer than two
// slashes gives none.
std::optional<CachePlace> cache_place(std::string_view exe_path) {
  const std::size_t last = exe_path.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  // A slash at position 0 has nothing before it; the guard also keeps `last - 1` from wrapping.
  const std::size_t before = last == 0 ? std::string_view::npos : exe_path.rfind('/', last - 1);
  if (before == std::string_view::npos) return std::nullopt;
  return CachePlace{std::string(exe_path.substr(0, before)),
                    std::string(exe_path.substr(before + 1, last - before - 1)),
                    std::string(exe_path.substr(last + 1))};
}

// The newest version folder of P above `running` that holds the executable
// `name` and is not marked for removal; listing order breaks ties.
std::optional<std::string> newest_sibling(const fs::path& plugin_dir, const Version& running,
                                          const std::string& name) {
  std::error_code ec;
  fs::directory_iterator it(plugin_dir, ec);
  if (ec) return std::nullopt;
  // Starting from the running version means only a strictly greater version can win; an equal one
  // spelt differently, such as "01.2.3", loses.
  Version best = running;
  std::optional<std::string> best_dir;
  // An error while advancing ends the listing but keeps the best found so far.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string entry = util::to_utf8(it->path().filename());
    const auto version = parse_version(entry);
    if (!version) continue;
    const fs::path dir = plugin_dir / util::u8path(entry);
    // A folder holding ".orphaned_at" is passed over even when its version is newest.
    if (util::exists(dir / ".orphaned_at")) continue;
    if (*version > best && util::exists(dir / util::u8path(name))) {
      best = *version;
      best_dir = entry;
    }
  }
  return best_dir;
}

// Copies `from`, when it exists, over `to`; the error text when that fails.
// A plain copy over the running executable fails (the file is busy), so the
// copy is put in place by a rename; a file that is already the same stays.
std::optional<std::string> backfill(const fs::path& from, const fs::path& to) {
  // A missing source, or a target already identical, is no failure and copies nothing.
  if (!util::exists(from) || util::same_contents(from, to)) return std::nullopt;
  if (auto copied = util::replace_with_copy(from, to); !copied)
    return util::one_line(copied.error().message());
  return std::nullopt;
}

// An unreadable or non-UTF-8 file is left as it is, and a failed write is ignored.
void rewrite_env_file_at(const fs::path& env_file, std::string_view path) {
  const auto contents = util::read_file(env_file, common::ENV_FILE_CAP, util::Links::follow);
  if (!contents || !util::valid_utf8(*contents)) return;
  // Written in place: the file is Claude Code's, and it reads it by name.
  (void)util::write_file(env_file, rewrite_env_file(*contents, path), util::Links::follow);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  std::uint32_t parts[3];
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    const auto n = parse_u32(text.substr(0, dot));
    if (!n) return std::nullopt;
    parts[i] = *n;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

// The path goes in unescaped, between plain double quotes.
std::string env_vurn_line(std::string_view path) {
  return "export VURN=\"" + std::string(path) + "\"\n";
}

std::string env_live_line(std::string_view path) {
  // The same " live" suffix that the settings sync builds for LIVE.
  return "export LIVE=\"" + std::string(path) + " live\"\n";
}

std::string rewrite_env_file(std::string_view contents, std::string_view path) {
  std::string out;
  while (!contents.empty()) {
    const std::size_t end = contents.find('\n');
    std::string_view line = contents.substr(0, end);
    contents.remove_prefix(end == std::string_view::npos ? contents.size() : end + 1);
    // A carriage return is dropped only when a line feed followed; an unterminated last line keeps
    // its own.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("export VURN=")) {
      out += env_vurn_line(path);
    } else if (line.starts_with("export LIVE=")) {
      out += env_live_line(path);
    } else {
      // Every kept line gets a line feed, so an unterminated last line comes out terminated.
      out += line;
      out += '\n';
    }
  }
  // Empty contents still produce a one-line-feed file.
  if (out.empty()) out = "\n";
  return out;
}

std::vector<std::string> switch_version(std::string_view exe_path,
                                        const std::optional<fs::path>& env_file) {
  std::vector<std::string> lines;
  const auto place = cache_place(exe_path);
  if (!place) return lines;
  const auto running = parse_version(place->version);
  // Not a version folder of the plugin cache (a build folder, say).
  if (!running) return lines;
  const fs::path plugin_dir = util::u8path(place->plugin_dir);
  const auto best = newest_sibling(plugin_dir, *running, place->name);
  if (!best) return lines;

  // Built from the forward-slash pieces of the input, so the environment file gets forward
  // slashes.
  const std::string new_exe = place->plugin_dir + "/" + *best + "/" + place->name;
  // The environment file is redirected before, and regardless of, the backfill results below.
  if (env_file) rewrite_env_file_at(*env_file, new_exe);
  lines.push_back("[vurn] version trampoline: upgrading from " + place->version + " to " + *best);

  const fs::path old_dir = plugin_dir / util::u8path(place->version);
  const fs::path new_dir = plugin_dir / util::u8path(*best);
  const fs::path name = util::u8path(place->name);
  if (auto failed = backfill(new_dir / name, old_dir / name)) {
    lines.push_back("[vurn] version trampoline: backfill binary failed: " + *failed);
  }
  // The old folder may lack "hooks"; it is created only when there is a hooks.json to copy. A
  // creation error surfaces as the backfill failure line.
  const fs::path hooks = fs::path("hooks") / "hooks.json";
  if (util::exists(new_dir / hooks)) {
    std::error_code ignored;
    fs::create_directories(old_dir / "hooks", ignored);
  }
  if (auto failed = backfill(new_dir / hooks, old_dir / hooks)) {
    lines.push_back("[vurn] version trampoline: backfill hooks.json failed: " + *failed);
  }
  return lines;
}

void version_trampoline() {
  try {
    const fs::path exe = util::current_exe();
    // No known executable path: no switch and no output.
    if (exe.empty()) return;
    std::optional<fs::path> env_file;
    if (auto named = util::env_nonempty("CLAUDE_ENV_FILE")) env_file = util::u8path(*named);
    for (const std::string& line : switch_version(util::to_forward_slashes(exe), env_file)) {
      write_diagnostic(line);
    }
  } catch (...) {
    // The session start goes on without the switch.
  }
}

}  // namespace vurn::hooks
