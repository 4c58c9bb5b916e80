#pragma once
/// Environment access that always reads the live process environment.
#include <optional>
#include <string>

namespace vurn::util {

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

}  // namespace vurn::util
