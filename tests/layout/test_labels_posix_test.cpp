// Every entry of tests/labels.cmake names tests of this binary, and none
// stands under two labels: a suite renamed or removed would otherwise leave
// its heavy tests running as plain ones (in parallel, in full under the
// sanitizers), and nobody would see it. The Linux build holds every suite
// the labels name; the Windows build lacks the POSIX-only ones.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "util/fs.h"

namespace vurn {
namespace {

/// Label -> its entries, from every "set(VURN_LABEL_<label> ...)" of the
/// file; comments are left out.
std::map<std::string, std::vector<std::string>> read_labels(const std::string& text) {
  std::string code;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) code += line.substr(0, line.find('#')) + "\n";
  std::map<std::string, std::vector<std::string>> labels;
  const std::string opener = "set(VURN_LABEL_";
  for (std::size_t at = code.find(opener); at != std::string::npos;
       at = code.find(opener, at + 1)) {
    const std::size_t end = code.find(')', at);
    if (end == std::string::npos) break;
    std::istringstream words(code.substr(at + opener.size(), end - at - opener.size()));
    std::string label;
    words >> label;
    if (label.starts_with("PROPERTIES_")) continue;
    auto& entries = labels[label];
    for (std::string word; words >> word;) entries.push_back(word);
  }
  return labels;
}

/// Whether `entry` ("Suite" or "Suite.Test") names at least one registered test.
bool names_tests(const std::string& entry) {
  const auto dot = entry.find('.');
  const std::string suite = entry.substr(0, dot);
  const std::string test = dot == std::string::npos ? "" : entry.substr(dot + 1);
  const auto& unit = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const auto& s = *unit.GetTestSuite(i);
    if (s.name() != suite) continue;
    for (int j = 0; j < s.total_test_count(); ++j) {
      if (test.empty() || s.GetTestInfo(j)->name() == test) return true;
    }
  }
  return false;
}

TEST(TestLabels, EveryEntryNamesTestsAndStandsUnderOneLabel) {
  const auto text = util::read_file(test::source_dir() / "tests" / "labels.cmake");
  ASSERT_TRUE(text) << "cannot read tests/labels.cmake";
  const auto labels = read_labels(*text);
  ASSERT_TRUE(labels.contains("load") && labels.contains("real_cli"));
  std::map<std::string, std::string> label_of;
  for (const auto& [label, entries] : labels) {
    EXPECT_FALSE(entries.empty()) << label;
    for (const std::string& entry : entries) {
      EXPECT_TRUE(names_tests(entry)) << entry << " (" << label << ") names no test";
      const auto [it, first] = label_of.emplace(entry, label);
      EXPECT_TRUE(first) << entry << " stands under " << it->second << " and " << label;
    }
  }
  // A test and its whole suite both listed would run twice.
  for (const auto& [entry, label] : label_of) {
    const auto dot = entry.find('.');
    if (dot == std::string::npos) continue;
    EXPECT_FALSE(label_of.contains(entry.substr(0, dot))) << entry << " and its suite are listed";
  }
}

}  // namespace
}  // namespace vurn
