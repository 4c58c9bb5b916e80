/*
 * Builds a hook's standard input as JSON with fixed PreToolUse defaults; each member of `more`
 * then overwrites a default or is appended after them.
 */
#include "support/hook_input.h"

namespace vurn::test {

std::string hook_input(const std::string& session, const nlohmann::ordered_json& more) {
  nlohmann::ordered_json input = {{"session_id", session},
                                  {"transcript_path", "/tmp/t.jsonl"},
                                  {"cwd", "/repo"},
                                  {"hook_event_name", "PreToolUse"}};
  for (const auto& [name, value] : more.items()) input[name] = value;
  return input.dump();
}

}  // namespace vurn::test
