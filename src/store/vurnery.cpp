#include "store/vurnery.h"

#include <charconv>
#include <chrono>

#include "store/time.h"
#include "util/clock.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"

namespace vurn::common {
namespace {

std::unexpected<PathError> failure(std::string_view message, std::error_code error) {
  return std::unexpected(PathError{std::string(message) + ": " + error.message(), error});
}

std::expected<void, PathError> ensure_dir(const fs::path& dir, std::string_view message) {
  std::error_code ec;
  if (fs::exists(dir, ec)) return {};
  fs::create_directories(dir, ec);
  if (!ec) return {};
  // Another process may have created it at the same moment.
  std::error_code again;
  if (fs::exists(dir, again)) return {};
  return failure(message, ec);
}

PathResult home_subdir(std::initializer_list<const char*> names, std::string_view message) {
  auto dir = vorq_home();
  if (!dir) return dir;
  for (const char* n : names) *dir /= n;
  if (auto made = ensure_dir(*dir, message); !made) return std::unexpected(made.error());
  return dir;
}

PathResult in_perch(std::string_view id, const char* name) {
  auto dir = perch_dir(id);
  if (dir) *dir /= name;
  return dir;
}

}  // namespace

PathResult vorq_home() {
  if (auto v = util::env_nonempty("VORQ_HOME")) {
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

PathResult vurnery_dir() { return home_subdir({"vurnery"}, "Failed to create vurnery directory"); }
std::optional<fs::path> existing_vurnery_dir() {
  // The same choice of data home as vorq_home, without creating it.
  fs::path dir;
  if (const auto v = util::env_nonempty("VORQ_HOME")) {
    dir = util::u8path(*v);
  } else if (auto fallback = platform_default()) {
    dir = std::move(*fallback);
  } else {
    return std::nullopt;
  }
  dir /= "vurnery";
  std::error_code ec;
  if (!fs::is_directory(dir, ec) || ec) return std::nullopt;
  return dir;
}
PathResult psyche_dir() {
  return home_subdir({"psyches", "tracked"}, "Failed to create psyche directory");
}
PathResult status_dir() { return home_subdir({"status"}, "Failed to create status directory"); }
PathResult bin_dir() { return home_subdir({"bin"}, "Failed to create bin dir"); }
PathResult pulse_dir() { return home_subdir({"pulses"}, "Failed to create pulse directory"); }

PathResult perch_dir(std::string_view id) {
  auto dir = vurnery_dir();
  if (dir) *dir /= util::u8path(id);
  return dir;
}
PathResult info_file(std::string_view id) { return in_perch(id, "info.json"); }
PathResult ready_file(std::string_view id) { return in_perch(id, "ready"); }
PathResult last_commune_epoch_path(std::string_view id) {
  return in_perch(id, ".last-commune-epoch");
}
PathResult echo_input_path(std::int64_t epoch) {
  auto dir = psyche_dir();
  if (dir) *dir /= "echo-input-" + std::to_string(epoch) + ".jsonl";
  return dir;
}

PathResult pulse_file(std::string_view self_id) {
  auto dir = pulse_dir();
  if (dir) *dir /= util::u8path(std::string(self_id) + ".json");
  return dir;
}
PathResult more_done_file(std::string_view psyche_id) { return in_perch(psyche_id, ".more-done"); }

PathResult claude_projects_root() {
  if (auto v = util::env_nonempty("CLAUDE_CONFIG_DIR")) return util::u8path(*v) / "projects";
  auto profile = user_profile_dir();
  if (profile) *profile = *profile / ".claude" / "projects";
  return profile;
}

std::string encode_project_path(const fs::path& path) {
  const std::string text = util::to_utf8(path);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // One "-" per Unicode scalar value: skip the continuation bytes.
    size_t len = 1;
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
  if (const auto path = last_commune_epoch_path(id)) {
    (void)util::atomic_write_string(*path, std::to_string(epoch));
  }
}

void bump_commune_cursor(std::string_view id) { write_last_commune_epoch(id, util::now_secs()); }

std::optional<std::int64_t> read_last_commune_epoch(std::string_view id) {
  const auto path = last_commune_epoch_path(id);
  if (!path) return std::nullopt;
  const auto text = util::read_file(*path);
  if (!text || text->empty()) return std::nullopt;
  std::int64_t value = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::string unique_suffix() {
  // The process id keeps the suffix apart from other processes' even then.
  return std::to_string(util::now_nanos()) + "-" + std::to_string(util::current_pid());
}

std::string to_forward_slashes(const fs::path& path) {
  std::string text = util::to_utf8(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

}  // namespace vurn::common
