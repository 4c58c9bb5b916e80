#pragma once
/// The question a coding agent asks when a live agent is started without a
/// name: which agents of this repository can be launched, most recent first,
/// or a pool of starter ids; and, for one typed name, what is known of it
/// here and in other repositories. Every spec is one JSON object whose keys
/// keep their insertion order.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vurn::live {

using PickSpecJson = nlohmann::ordered_json;

struct Starter {
  std::string_view id;
  std::string_view description;
};

/// The ten starter ids offered when the repository's history has no agent
/// to launch, in the order offered.
inline constexpr std::array<Starter, 10> STARTER_POOL{{
    {"bug-handler", "starter: bug investigation specialist"},
    {"executor", "starter: task execution"},
    {"planner", "starter: planning and design"},
    {"reviewer", "starter: code review"},
    {"architect", "starter: system architecture"},
    {"debugger", "starter: debugging deep-dives"},
    {"scout", "starter: codebase exploration"},
    {"mapper", "starter: dependency/structure mapping"},
    {"tester", "starter: test authoring"},
    {"runner", "starter: build/CI runs"},
}};

/// A launchable agent: its id and its last activity in UNIX seconds.
using Candidate = std::pair<std::string, std::int64_t>;

/// `build_resolve_spec` of a given name (even an empty one), else
/// `build_history_spec`.
PickSpecJson build_pick_spec(const std::optional<std::string>& resolve);
/// "prompt-new", "auto" or "pick" from the history entries whose perch is
/// not online, newest first, equal times by id.
PickSpecJson build_history_spec();
PickSpecJson build_prompt_new_spec();
PickSpecJson build_auto_spec(std::string_view id);
/// `candidates` already sorted.
PickSpecJson build_pick_list_spec(const std::vector<Candidate>& candidates, std::int64_t now);
/// "resolve": whether this repository's history knows the name, whether a
/// perch recorded for it is online anywhere, and the other repository
/// folders in which such perches were recorded.
PickSpecJson build_resolve_spec(std::string_view name);

/// The last component of the current directory, sanitised; none when it
/// cannot be read or leaves nothing.
std::optional<std::string> repo_prefix();
/// Only ASCII letters, digits, "-" and "_" kept, at most 52 of them; none
/// when nothing is left.
std::optional<std::string> sanitize_repo_prefix(std::string_view text);
/// "<prefix>-<starter id>", or the bare starter id without a prefix.
std::string starter_label(const std::optional<std::string>& prefix, std::string_view starter_id);

}  // namespace vurn::live
