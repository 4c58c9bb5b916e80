/*
 * Decides whether one version text ranks above another. Each text is parsed into dotted numeric
 * core parts and dot-separated pre-release identifiers, with build data after '+' dropped. Parsing
 * gives nothing on any malformed part, and then no version counts as newer. Cores compare number
 * by number, then the pre-release lists decide.
 */
#include "util/semver.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace vurn::util {
namespace {

// Empty pieces are kept: "1..2" splits into "1", "", "2", and an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Compares two digit strings by value, whatever their length.
int compare_numbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // Once leading zeros are dropped, a longer digit string is the larger number, so no value can
  // overflow: "0010" against "9" compares "10" with "9" and gives 1.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

struct Version {
  std::vector<std::string_view> core;
  std::vector<std::string_view> pre;
};

std::optional<Version> parse_version(std::string_view s) {
  // Build data is cut first, so a '-' inside it never starts a pre-release.
  s = s.substr(0, s.find('+'));
  Version v;
  const std::size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    v.pre = split(s.substr(dash + 1), '.');
    for (std::string_view id : v.pre) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                   c == '-';
          })) {
        return std::nullopt;
      }
    }
    s = s.substr(0, dash);
  }
  v.core = split(s, '.');
  for (std::string_view n : v.core) {
    if (!all_digits(n)) return std::nullopt;
  }
  return v;
}

// Pre-release identifiers rank as semantic versioning ranks them: numbers by
// value and below words, words in ASCII order, a shorter list first on a tie.
int compare_pre(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = all_digits(a[i]), nb = all_digits(b[i]);
    int c;
    if (na && nb) c = compare_numbers(a[i], b[i]);
    else if (na != nb) c = na ? -1 : 1;
    else c = a[i].compare(b[i]) < 0 ? -1 : (a[i] == b[i] ? 0 : 1);
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int compare_versions(const Version& a, const Version& b) {
  const std::size_t n = std::max(a.core.size(), b.core.size());
  for (std::size_t i = 0; i < n; ++i) {
    // A missing core part reads as 0, so "1.2" and "1.2.0" rank equal.
    const std::string_view x = i < a.core.size() ? a.core[i] : "0";
    const std::string_view y = i < b.core.size() ? b.core[i] : "0";
    if (const int c = compare_numbers(x, y); c != 0) return c;
  }
  // A release ranks above its own pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  return compare_pre(a.pre, b.pre);
}

}  // namespace

bool newer_version(std::string_view installed, std::string_view running) {
  const std::optional<Version> a = parse_version(installed);
  const std::optional<Version> b = parse_version(running);
  // An unparsable text on either side gives false.
  return a && b && compare_versions(*a, *b) > 0;
}

}  // namespace vurn::util
