/*
 * Walks up from a process through parent ids, asking a lookup for each entry, to find the nearest
 * ancestor whose name starts with "claude" in any ASCII case. When none is found it falls back to
 * the first parent. The table form wraps a map in such a lookup, and get_parent_pid caches the
 * answer that get_parent_pid_now computes.
 */
#include "util/process_tree.h"

#include <unordered_set>

#include "util/ascii_case.h"
#include "util/process.h"

namespace vurn::util {
namespace {

constexpr int kMaxLevels = 10;

bool starts_with_claude(std::string_view name) {
  static constexpr std::string_view kPrefix = "claude";
  return name.size() >= kPrefix.size() &&
         equal_ignoring_ascii_case(name.substr(0, kPrefix.size()), kPrefix);
}

}  // namespace

std::optional<std::uint32_t> find_claude_ancestor(const ProcessLookup& lookup, std::uint32_t self) {
  std::optional<std::uint32_t> first_parent;
  std::unordered_set<std::uint32_t> visited;
  std::uint32_t current = self;
  // Each process is looked up once: the parent's entry serves the next level.
  std::optional<ProcessEntry> entry = lookup(current);
  // Trace: self 500 has parent 400 "bash", whose parent 300 is "claude". Level 0 records 400 and
  // tests bash; level 1 returns 300. The visited set ends a loop of ids, and a missing entry for
  // self returns nothing.
  for (int level = 0; level < kMaxLevels && entry; ++level) {
    if (!visited.insert(current).second) break;
    const std::uint32_t parent = entry->parent_pid;
    if (parent == 0) break;
    if (!first_parent) first_parent = parent;
    entry = lookup(parent);
    if (entry && starts_with_claude(entry->exe_name)) return parent;
    current = parent;
  }
  return first_parent;
}

std::optional<std::uint32_t> find_claude_ancestor(const ProcessTable& table, std::uint32_t self) {
  return find_claude_ancestor(
      [&table](std::uint32_t pid) -> std::optional<ProcessEntry> {
        const auto it = table.find(pid);
        if (it == table.end()) return std::nullopt;
        return it->second;
      },
      self);
}

std::optional<std::uint32_t> get_parent_pid_now() {
  const auto lookup = process_lookup();
  if (!lookup) return std::nullopt;
  return find_claude_ancestor(*lookup, current_pid());
}

std::optional<std::uint32_t> get_parent_pid() {
  // The function-local static runs the walk once, even when first calls come at the same time, and
  // it keeps an empty answer as well.
  static const std::optional<std::uint32_t> caller = get_parent_pid_now();
  return caller;
}

}  // namespace vurn::util
