/*
 * Resolves the data home and the directories and files beneath it, creating directories on demand
 * and stopping the process with a fixed message when creation fails. Every directory getter goes
 * through home_subdir, which resolves vorq_home again on each call, so the environment is read
 * afresh every time. Per-perch paths hang off vurnery_dir, and the commune cursor is written
 * through atomic_write_string, which writes a temporary sibling of its own and then replaces the
 * target.
 */
#include "common/vurnery.h"

#include <atomic>
#include <chrono>

#include "common/time.h"
#include "util/die.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"

namespace vurn::common {
namespace {

void ensure_dir(const fs::path& dir, std::string_view failure) {
  std::error_code ec;
  // An error while checking counts as absent, so creation is still tried.
  if (fs::exists(dir, ec)) return;
  fs::create_directories(dir, ec);
  // Another process may have created it at the same moment.
  if (ec && !fs::exists(dir)) util::die(failure, ec);
}

fs::path home_subdir(std::initializer_list<const char*> names, std::string_view failure) {
  // vorq_home creates the home first, so a failure there stops with the home's own message before
  // any subdirectory is tried.
  fs::path dir = vorq_home();
  // Names join in order: {"psyches", "tracked"} yields <home>/psyches/tracked, created with all
  // its parents.
  for (const char* n : names) dir /= n;
  ensure_dir(dir, failure);
  return dir;
}

}  // namespace

fs::path vorq_home() {
  if (auto v = util::env_nonempty("VORQ_HOME")) {
    fs::path home = util::u8path(*v);
    ensure_dir(home, "Failed to create VORQ_HOME directory");
    return home;
  }
  fs::path home = platform_default();
  ensure_dir(home, "Failed to create vorq home directory");
  return home;
}

fs::path vurnery_dir() { return home_subdir({"vurnery"}, "Failed to create vurnery directory"); }
std::optional<fs::path> existing_vurnery_dir() {
  // The same choice of data home as vorq_home, without creating it.
  const auto v = util::env_nonempty("VORQ_HOME");
  fs::path dir = (v ? util::u8path(*v) : platform_default()) / "vurnery";
  std::error_code ec;
  // A failing check is treated like a missing directory, so this getter never stops the process.
  if (!fs::is_directory(dir, ec) || ec) return std::nullopt;
  return dir;
}
fs::path psyche_dir() {
  return home_subdir({"psyches", "tracked"}, "Failed to create psyche directory");
}
fs::path status_dir() { return home_subdir({"status"}, "Failed to create status directory"); }
fs::path bin_dir() { return home_subdir({"bin"}, "Failed to create bin dir"); }
fs::path pulse_dir() { return home_subdir({"pulses"}, "Failed to create pulse directory"); }

// The id is used as given, and only vurnery itself is created, not the perch directory.
fs::path perch_dir(std::string_view id) { return vurnery_dir() / util::u8path(id); }
fs::path info_file(std::string_view id) { return perch_dir(id) / "info.json"; }
fs::path ready_file(std::string_view id) { return perch_dir(id) / "ready"; }
fs::path last_commune_epoch_path(std::string_view id) {
  return perch_dir(id) / ".last-commune-epoch";
}
fs::path echo_input_path(std::int64_t epoch) {
  return psyche_dir() / ("echo-input-" + std::to_string(epoch) + ".jsonl");
}

fs::path claude_projects_root() {
  // A set, non-empty CLAUDE_CONFIG_DIR wins; otherwise user_profile_dir is asked, which may stop
  // the process.
  if (auto v = util::env_nonempty("CLAUDE_CONFIG_DIR")) return util::u8path(*v) / "projects";
  return user_profile_dir() / ".claude" / "projects";
}

std::string encode_project_path(const fs::path& path) {
  const std::string text = util::to_utf8(path);
  std::string out;
  out.reserve(text.size());
  // Trace: "/a.b" gives "-a-b"; "é", two UTF-8 bytes, gives a single "-".
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // One "-" per Unicode scalar value: skip the continuation bytes.
    size_t len = 1;
    // The lead byte sets the sequence length; a lone continuation byte (0x80 to 0xBF) counts as
    // one byte and becomes "-".
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-';
    out += keep ? static_cast<char>(c) : '-';
    i += len;
  }
  return out;
}

void write_last_commune_epoch(std::string_view id, std::int64_t epoch) {
  // The cursor is best effort: a missing perch or a read-only disk leaves it as it was.
  (void)atomic_write_string(last_commune_epoch_path(id), std::to_string(epoch));
}

// Uses now_epoch_secs, so a clock before 1970 writes 0.
void bump_commune_cursor(std::string_view id) { write_last_commune_epoch(id, now_epoch_secs()); }

std::int64_t now_epoch_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::string unique_suffix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Unlike now_epoch_secs, which answers 0, a clock before 1970 stops the process here.
  if (since.count() < 0) util::die("System clock before UNIX epoch");
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // The process id separates processes that read the same nanosecond.
  return std::to_string(nanos) + "-" + std::to_string(util::current_pid());
}

std::string to_forward_slashes(const fs::path& path) {
  std::string text = util::to_utf8(path);
  for (char& c : text) {
    // Only the byte '\' changes; UTF-8 never uses that byte inside a multi-byte sequence, so other
    // characters stay intact.
    if (c == '\\') c = '/';
  }
  return text;
}

std::expected<void, std::error_code> atomic_write_string(const fs::path& path,
                                                         std::string_view text) {
  // A name of this writer's own: two writers of one target never share a
  // temporary file, so each rename moves one whole text and the last stands.
  static constinit std::atomic<std::uint64_t> counter{0};
  // Example: pid 4242 on its first call gives ".4242.0.tmp"; the relaxed counter only has to hand
  // out distinct values within the process.
  const std::string own = "." + std::to_string(util::current_pid()) + "." +
                          std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp";
  const fs::path name = path.filename();
  const std::string name_text = util::to_utf8(name);
  // The name is plain when it is not empty, "." or "..", and survives a round trip through UTF-8
  // text unchanged.
  const bool plain = !name.empty() && name != "." && name != ".." &&
                     util::u8path(name_text) == name;
  // A plain name puts the temporary file beside the target in the same directory; any other name
  // puts "epoch" plus the suffix under path itself.
  const fs::path tmp = plain ? path.parent_path() / util::u8path(name_text + own)
                             : path / ("epoch" + own);
  auto done = util::write_file(tmp, text);
  // The replace runs only after a complete write, so a failed write never touches path.
  if (done) done = util::replace_file(tmp, path);
  if (!done) {
    // Nobody else uses this name: left behind it would only pile up.
    std::error_code ec;
    fs::remove(tmp, ec);
  }
  return done;
}

}  // namespace vurn::common
