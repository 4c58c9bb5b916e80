#pragma once
/// Environment access that always reads the live process environment.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vurn::util {

/// (name, value) pairs. An empty list lets the child inherit the caller's
/// environment; a non-empty list is the child's whole environment.
using EnvList = std::vector<std::pair<std::string, std::string>>;

/// The value of `name` when it is set and valid Unicode; nothing otherwise.
/// An empty value is returned as an empty text.
std::optional<std::string> env_utf8(const char* name);

/// True when `name` is set at all, whatever its value: the empty text and a
/// value that is not valid Unicode count as set.
bool env_present(const char* name);

/// The value of `name` when it is set, valid Unicode and not empty.
std::optional<std::string> env_nonempty(const char* name);

/// Sets or (with nullopt) removes a variable of this process.
void set_env(const char* name, const std::optional<std::string>& value);

/// Equality of environment-variable names: letter case is ignored on Windows,
/// names are compared exactly elsewhere.
bool env_key_eq(std::string_view a, std::string_view b);

/// The calling process's environment as a list, in the order the system keeps it.
EnvList current_environment();

/// The calling process's environment with each of `overrides` set on top: a
/// variable of the same name (`env_key_eq`) is dropped and the override
/// added at the end, in the order given.
EnvList environment_with(const EnvList& overrides);

}  // namespace vurn::util
