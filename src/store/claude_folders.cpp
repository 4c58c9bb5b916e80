/*
 * Resolves Claude Code's folders from the environment. The configuration folder comes from
 * CLAUDE_CONFIG_DIR or else the profile folder, and the projects root extends it.
 */
#include "store/claude_folders.h"

#include "store/env_names.h"
#include "util/env.h"
#include "util/path.h"

namespace vurn::common {

PathResult claude_config_dir() {
  if (auto v = util::env_nonempty(CLAUDE_CONFIG_DIR_ENV)) return util::u8path(*v);
  auto profile = user_profile_dir();
  // A profile error passes through unchanged, and the projects root inherits it the same way.
  if (profile) *profile /= ".claude";
  return profile;
}

PathResult claude_projects_root() {
  auto config = claude_config_dir();
  if (config) *config /= "projects";
  return config;
}

std::string encode_project_path(const std::filesystem::path& path) {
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
    // For "/home/a b", each "/" and the space become "-", giving "-home-a-b".
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? static_cast<char>(c) : '-';
    i += len;
  }
  return out;
}

std::filesystem::path transcript_path(const std::filesystem::path& transcript_dir,
                                      std::string_view session) {
  return transcript_dir / util::u8path(std::string(session) + ".jsonl");
}

}  // namespace vurn::common
