/*
 * Reads, tests, sets and lists process environment variables through the C library calls and the
 * global environ array, with names compared case-sensitively.
 */
#include <cstdlib>

#include "util/env.h"
#include "util/utf8.h"

extern char** environ;

namespace vurn::util {

std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  // A value that is not valid UTF-8 reads as unset, the same as a missing one.
  if (v == nullptr || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

bool env_key_eq(std::string_view a, std::string_view b) { return a == b; }

EnvList current_environment() {
  EnvList env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      // An entry with no '=' becomes a name with an empty value.
      env.emplace_back(entry, "");
    } else {
      env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  return env;
}

}  // namespace vurn::util
