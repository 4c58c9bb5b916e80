/*
 * Finds a bare program name on a Windows-style search path. It tries the name alone when it
 * already has a program extension, then the name with each listed extension, keeping only .exe and
 * .com candidates. These are tried in each absolute folder of the path in order, with the caller's
 * is_file deciding whether each exists. Splitting drops empty items and one pair of surrounding
 * quotes.
 */
#include "util/program_search.h"

#include <string>
#include <vector>

#include "util/ascii_case.h"
#include "util/path.h"

namespace vurn::util {
namespace {

std::vector<std::string_view> split(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    const std::size_t semi = list.find(';');
    std::string_view item = list.substr(0, semi);
    // Without another ";" the rest is the last item: "C:\a;;"C:\b"" gives C:\a and C:\b, and the
    // empty item is dropped.
    list.remove_prefix(semi == std::string_view::npos ? list.size() : semi + 1);
    if (item.size() >= 2 && item.front() == '"' && item.back() == '"') {
      item = item.substr(1, item.size() - 2);
    }
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() &&
         equal_ignoring_ascii_case(text.substr(text.size() - tail.size()), tail);
}

bool is_program_file(std::string_view name) {
  return ends_with_ignoring_case(name, ".exe") || ends_with_ignoring_case(name, ".com");
}

// "C:\x", "C:/x", "\\server\share" and "//server/share": absolute on
// Windows. "\x" (the current drive's root) and "C:x" depend on where the
// process stands, as "." and "bin" do.
bool is_absolute_folder(std::string_view dir) {
  const bool drive = dir.size() >= 3 &&
                     ((dir[0] >= 'A' && dir[0] <= 'Z') || (dir[0] >= 'a' && dir[0] <= 'z')) &&
                     dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/');
  // A leading pair of slashes, in any mix, marks a network path, and at least one more character
  // must follow.
  const bool unc =
      dir.size() >= 3 && (dir[0] == '\\' || dir[0] == '/') && (dir[1] == '\\' || dir[1] == '/');
  return drive || unc;
}

}  // namespace

bool is_bare_program_name(std::string_view name) {
  return !name.empty() && name.find_first_of("\\/:") == std::string_view::npos;
}

std::optional<std::filesystem::path> find_on_search_path(
    std::string_view name, std::string_view search_path, std::string_view extensions,
    const std::function<bool(const std::filesystem::path&)>& is_file) {
  if (!is_bare_program_name(name)) return std::nullopt;
  std::vector<std::string> candidates;
  if (name.find('.') != std::string_view::npos && is_program_file(name)) {
    candidates.emplace_back(name);
  }
  const std::vector<std::string_view> exts =
      split(extensions.empty() ? std::string_view(".COM;.EXE;.BAT;.CMD") : extensions);
  for (const std::string_view ext : exts) {
    std::string candidate = std::string(name) + std::string(ext);
    if (is_program_file(candidate)) candidates.push_back(std::move(candidate));
  }
  for (const std::string_view dir : split(search_path)) {
    if (!is_absolute_folder(dir)) continue;
    for (const std::string& candidate : candidates) {
      std::string joined(dir);
      // back() is safe here, since split never returns an empty folder.
      if (joined.back() != '\\' && joined.back() != '/') joined += '\\';
      joined += candidate;
      const std::filesystem::path path = u8path(joined);
      if (is_file(path)) return path;
    }
  }
  return std::nullopt;
}

}  // namespace vurn::util
