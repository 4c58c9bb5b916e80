/*
 * A process-wide cache maps each pattern text to its compiled std::regex, guarded by a mutex. The
 * public functions fetch the compiled form and run regex_match, regex_search or a regex_iterator
 * over string_view iterators. They copy each group into a std::string, so the results stay valid
 * after the text they came from is gone.
 */
#include "support/text_match.h"

#include <map>
#include <mutex>
#include <regex>

namespace vurn::test {
namespace {

/// The compiled form of `pattern`, built on first use; tests call these
/// from several threads.
const std::regex& compiled(const std::string& pattern) {
  static std::mutex guard;
  static std::map<std::string, std::regex> cache;
  const std::lock_guard lock(guard);
  auto it = cache.find(pattern);
  // Entries are never erased, and std::map nodes do not move when others are inserted, so the
  // returned reference stays valid after the lock is released.
  if (it == cache.end()) it = cache.emplace(pattern, std::regex(pattern)).first;
  return it->second;
}

std::vector<std::string> groups_of(const std::match_results<std::string_view::const_iterator>& m) {
  std::vector<std::string> out;
  // Group 0, the whole match, comes first. A group that took part in no match gives an empty
  // string.
  for (const auto& group : m) out.push_back(group.str());
  return out;
}

}  // namespace

bool matches(std::string_view text, const std::string& pattern) {
  return std::regex_match(text.begin(), text.end(), compiled(pattern));
}

std::optional<std::vector<std::string>> match_groups(std::string_view text,
                                                     const std::string& pattern) {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(text.begin(), text.end(), m, compiled(pattern))) return std::nullopt;
  return groups_of(m);
}

std::optional<std::vector<std::string>> search_groups(std::string_view text,
                                                      const std::string& pattern) {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(text.begin(), text.end(), m, compiled(pattern))) return std::nullopt;
  return groups_of(m);
}

std::vector<std::string> find_all(std::string_view text, const std::string& pattern,
                                  std::size_t group) {
  std::vector<std::string> out;
  using Iterator = std::regex_iterator<std::string_view::const_iterator>;
  // A default-constructed iterator is the end. Each step resumes the search after the previous
  // match.
  for (Iterator it(text.begin(), text.end(), compiled(pattern)), end; it != end; ++it) {
    // A group number past the pattern's groups gives an empty string for every match, because
    // operator[] then yields an unmatched sub-match.
    out.push_back((*it)[group].str());
  }
  return out;
}

}  // namespace vurn::test
