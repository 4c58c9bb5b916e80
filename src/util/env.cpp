/*
 * Builds on the live environment: a child's list with overrides applied, and a lookup that treats
 * empty values as unset.
 */
#include "util/env.h"

namespace vurn::util {

EnvList environment_with(const EnvList& overrides) {
  EnvList env = current_environment();
  for (const auto& [name, value] : overrides) {
    // Erasing before appending keeps one entry per name; if overrides repeat a name, the later one
    // wins.
    std::erase_if(env, [&](const auto& entry) { return env_key_eq(entry.first, name); });
    env.emplace_back(name, value);
  }
  return env;
}

std::optional<std::string> env_nonempty(const char* name) {
  auto v = env_utf8(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace vurn::util
