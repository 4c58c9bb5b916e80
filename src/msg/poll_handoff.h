#pragma once
/// The `poll` side of a hand-off to a newer version: the exit status that
/// leaves it to the wrapper, the mark of a handed-over child and the argument
/// vector of the newer `poll`.
#include <string>
#include <string_view>
#include <vector>

namespace vurn {

/// Exit status of a `poll` that leaves a pending hand-off to its wrapper.
inline constexpr int HANDOFF_DEFER_EXIT_CODE = 2;
/// True when VURN_HANDOFF_CHILD is set, whatever its value (the empty text
/// and a value that is not valid Unicode included). Read on every call.
bool is_handoff_child();

/// Arguments for the newer `poll` that takes perch `id` over: "poll", the
/// id, "listen", then "--psyche" when `psyche`, else "--live" when `live`.
std::vector<std::string> handoff_argv(std::string_view id, bool live, bool psyche);

}  // namespace vurn
