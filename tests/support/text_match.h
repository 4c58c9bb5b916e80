#pragma once
/// Regular expressions for tests, in ECMAScript syntax. <regex> is slow to
/// compile, so it is compiled here once and test files call these instead;
/// each pattern is built once per process.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vurn::test {

/// Whether all of `text` matches `pattern`.
bool matches(std::string_view text, const std::string& pattern);
/// The groups of `pattern` matching all of `text` (element 0 is the whole
/// text, an unmatched group is empty), or nullopt when it does not match.
std::optional<std::vector<std::string>> match_groups(std::string_view text,
                                                     const std::string& pattern);
/// The groups of the first match of `pattern` within `text`, or nullopt.
std::optional<std::vector<std::string>> search_groups(std::string_view text,
                                                      const std::string& pattern);
/// Group `group` of every match of `pattern` within `text`, in order.
std::vector<std::string> find_all(std::string_view text, const std::string& pattern,
                                  std::size_t group = 0);

}  // namespace vurn::test
