#pragma once
/// What Claude Code writes to a hook's standard input, as the tests send it.
#include <string>

#include <nlohmann/json.hpp>

namespace vurn::test {

/// A hook input of the usual shape (a PreToolUse call) for `session`, with
/// the members of the object `more` added, or put in place of the usual ones.
std::string hook_input(const std::string& session,
                       const nlohmann::ordered_json& more = nlohmann::ordered_json::object());

}  // namespace vurn::test
